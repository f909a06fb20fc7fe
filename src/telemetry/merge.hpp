#pragma once

// Carrying sessions between devices as whole database copies: what a store
// holds, which of another device's sessions to copy (the copy plan), a
// consistent copy of a store, and the merge of planned sessions from
// another device's copy into this store with player ids translated to this
// device's numbering. The plan reads no database: the sync lists both
// stores, plans, and has this module carry the plan out.
//
// Another device's file is read with a distrusting connection, first checked
// (`check_copy`), then listed (`list_copy`), and the rows of the sessions a
// merge would take are screened against what this device's reader accepts
// (`refused`): one value outside its field's type copied in would make every
// later read of this store fail.

#include "telemetry/error.hpp"
#include "telemetry/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::telemetry::merge {

/// One stored session as the copy plan sees it.
struct Summary {
    std::string uid;
    bool complete = false;    ///< `ended_ms` is set
    std::uint64_t events = 0; ///< its `gameplay_event` rows

    friend bool operator==(const Summary&, const Summary&) = default;
};

/// One session to copy from the other store.
struct Take {
    std::string uid;
    bool replace = false; ///< replaces this store's session of that uid; else inserts

    friend bool operator==(const Take&, const Take&) = default;
};

/// One session of this store whose player id a merge sets outright: unlike
/// a translation, setting it twice leaves the same id.
struct Assignment {
    std::int64_t session_id = 0;
    std::int64_t player_id = 0;

    friend bool operator==(const Assignment&, const Assignment&) = default;
};

/// The player-id translations of one merge, old id → new id. Ids are bound
/// to the statements as signed 64-bit integers, as the column stores them.
struct Remaps {
    /// For the sessions already in this store.
    std::map<std::uint64_t, std::uint64_t> local_players;
    /// For the sessions this merge copies in.
    std::map<std::uint64_t, std::uint64_t> remote_players;
};

/// What `apply` did.
struct ApplyCounts {
    std::uint64_t inserted = 0;   ///< takes copied that did not replace
    std::uint64_t replaced = 0;   ///< takes copied with `replace`
    std::uint64_t events = 0;     ///< event rows copied
    std::uint64_t contexts = 0;   ///< note-context rows added
    std::uint64_t relabelled = 0; ///< this store's sessions whose player id changed

    friend bool operator==(const ApplyCounts&, const ApplyCounts&) = default;
};

/// The takes that leave this store with the better version of every
/// session: a complete one over an incomplete one, then the one with more
/// events. Sessions this store lacks are inserted. Takes come in the order
/// of `remote`; of a uid listed twice in `local` the later counts. Reads no
/// database: the caller lists both stores.
[[nodiscard]] std::vector<Take> plan(const std::vector<Summary>& local,
                                     const std::vector<Summary>& remote);

/// Every session of the store by `session_id`: its uid, whether it ended and
/// its number of events. Errors: `Sqlite` (a uid that is not text
/// included).
[[nodiscard]] std::expected<std::vector<Summary>, Error> summaries(Store& store);

/// Writes a compacted, consistent copy of the whole database at `source` to
/// `destination`: a read-only open of the source (no migration, no journal
/// change), then "VACUUM INTO" the destination, whose name is bound as text
/// (invalid UTF-8 replaced by U+FFFD); the copy is then looked at by
/// `core::sqlite::recognise` with `schema::own`, and removed when it is not
/// of the store's shape. Errors: `Sqlite`, among them a destination that
/// already holds a database and "not a telemetry store: …".
[[nodiscard]] std::expected<void, Error> snapshot(const std::filesystem::path& source,
                                                  const std::filesystem::path& destination);

/// The text encoding of the store's database, as SQLite names it
/// ("UTF-8", "UTF-16le", "UTF-16be"). Errors: `Sqlite`.
[[nodiscard]] std::expected<std::string, Error> encoding(Store& store);

/// Writes the sessions, events, notes and note contexts of another
/// device's copy at `source` (the schema's columns, values as stored,
/// notes in the order stored) into a new database at `destination` in the
/// text encoding `text_encoding`, read and written through a connection of
/// each: `apply` attaches only a copy of the store's own encoding. The new
/// file's tables declare no type and no key, so that every value keeps the
/// type the copy stored and the screen (`refused`) judges it as it would
/// the copy; it is at the copy's `user_version`, with the indexes the
/// listing and the merge look sessions up by. The source is read through a
/// read-only, distrusting connection. Errors: `Sqlite` (the destination is
/// then removed).
[[nodiscard]] std::expected<void, Error> recode(const std::filesystem::path& source,
                                                const std::filesystem::path& destination,
                                                std::string_view text_encoding);

/// The column names of this store's table `table` in table order. `table` is
/// one of the store's own constant table names. Errors: `Sqlite`.
[[nodiscard]] std::expected<std::vector<std::string>, Error> columns(Store& store,
                                                                     std::string_view table);

/// The player-id rewrite of `pairs` (at least 1) pairs: "UPDATE
/// main.gameplay_session SET player_id = CASE player_id WHEN ?1 THEN ?2 …
/// ELSE player_id END WHERE player_id IN (?1,?3,…)" followed by `suffix`.
/// Run with the pairs in key order as old1, new1, old2, new2, ….
[[nodiscard]] std::string remap_sql(std::size_t pairs, std::string_view suffix);

/// Merges the planned sessions of another device's copy at `remote` into
/// `store`, in one transaction: relabels this store's sessions by
/// `remaps.local_players`; copies each take's session (deleting this
/// store's session of that uid first when it replaces), its events and its
/// notes, by the schema's columns (`schema::columns`: a column of the
/// user's in either store stays where it is), then relabels the copy by `remaps.remote_players`;
/// adds every note context the store lacks whose values have the types this device writes (the
/// chart hash a text, the note index a count, the others bytes; the rest are left out and not
/// counted). A take whose uid the copy lacks is skipped; of a uid the copy holds twice, the first
/// by `session_id` is taken. The copy is attached for the call through this store's connection,
/// which is distrusted first, and detached in every case. Errors: `Sqlite`; the store is then as it
/// was (a detach that fails is reported even after a commit). `local_sessions` are set in the same
/// transaction, after `remaps.local_players` and before the copies.
[[nodiscard]] std::expected<ApplyCounts, Error>
apply(Store& store, const std::filesystem::path& remote, std::span<const Take> takes,
      const Remaps& remaps, std::span<const Assignment> local_sessions = {});

/// Relabels this store's sessions by `local_players` in a transaction of its
/// own, for a merge that copies nothing; returns the sessions changed. An
/// empty map touches nothing. Errors: `Sqlite`; nothing changed then.
[[nodiscard]] std::expected<std::uint64_t, Error>
relabel(Store& store, const std::map<std::uint64_t, std::uint64_t>& local_players);

/// The assignments that translate this store's sessions by `local_players`:
/// one for each session whose player id has an entry, by `session_id`,
/// leaving out the sessions whose uid is in `skipped`. Reads only. Errors:
/// `Sqlite`.
[[nodiscard]] std::expected<std::vector<Assignment>, Error>
assignments(Store& store, const std::map<std::uint64_t, std::uint64_t>& local_players,
            const std::set<std::string>& skipped);

/// Sets the player id of each assignment's session in a transaction of its
/// own (a session that is gone is passed over); returns the sessions
/// changed. Setting them again changes nothing. Errors: `Sqlite`; nothing
/// changed then.
[[nodiscard]] std::expected<std::uint64_t, Error> assign(Store& store,
                                                         std::span<const Assignment> assignments);

/// Why another device's file is not merged.
struct CopyError {
    enum class Kind : std::uint8_t {
        NotATable,  ///< `name`: "`{name}` is not a table"
        Damaged,    ///< `text`: the first line of the integrity check's answer
        Unreadable, ///< `text`: the database's own text
    };
    Kind kind = Kind::Damaged;
    std::string name;
    std::string text;

    [[nodiscard]] std::string message() const;
};

/// Checks another device's database file before anything opens it for
/// writing: a read-only, distrusting connection, each of the four session
/// tables that exists must be a table (not a view), and "PRAGMA
/// quick_check" must answer "ok". Errors: as `CopyError` says; the file is
/// never written.
[[nodiscard]] std::expected<void, CopyError> check_copy(const std::filesystem::path& path);

/// One session of another device's copy as its listing shows it.
struct Listed {
    /// Its id; 0 when the copy stores another type than an integer there.
    std::int64_t session_id = 0;
    Summary summary;
    /// The session `apply` copies for its uid: its id is an integer no other
    /// session shares, and no session before it by id has its uid. A session
    /// that is not is never copied as itself.
    bool is_first = false;

    friend bool operator==(const Listed&, const Listed&) = default;
};

/// Every session of another device's copy by `session_id`.
struct Listing {
    /// The sessions whose uid is text, with their summaries; events are
    /// counted as `apply` finds them, by the session's id as a bound value.
    std::vector<Listed> sessions;
    /// Sessions whose uid is not text: no plan can name them.
    std::uint64_t unnamed = 0;
};

/// Lists another device's copy for the copy plan without reading any row
/// beyond the sessions' own and the count of their events. Errors:
/// `Sqlite`.
[[nodiscard]] std::expected<Listing, Error> list_copy(Store& copy);

/// Of the sessions `ids` of another device's copy (each a `Listed` that
/// `is_first`), those that a read of this store would fail on once copied:
/// a session, event or note row with a value outside its field's type (a
/// text where an integer belongs, 300 in an 8-bit field, …) or two events
/// of one session with one sequence. Rows are found as `apply` finds them.
/// A session that is gone is named too. Only the rows of those sessions
/// are read, in one statement; the connection learns integers_within
/// (`core::sqlite::Connection::define_integers_within`) for it. Errors:
/// `Sqlite`, among them a file lacking a column the screen names, even
/// for no session.
[[nodiscard]] std::expected<std::set<std::int64_t>, Error>
refused(Store& copy, std::span<const std::int64_t> ids);

/// The summaries of another device's copy that may be merged, by
/// `session_id`, and how many sessions were left out.
struct Screened {
    std::vector<Summary> summaries;
    std::uint64_t left_out = 0;
};

/// Lists another device's copy as `summaries` does, leaving out every
/// session that a read of this store would fail on once copied (`refused`),
/// every session that is not the first of its uid (`Listed::is_first`) and
/// every session whose uid is not text: `list_copy`, then `refused` over
/// every listed session. Errors: `Sqlite`.
[[nodiscard]] std::expected<Screened, Error> readable_summaries(Store& store);

} // namespace tavelark::telemetry::merge
