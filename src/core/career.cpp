#include "core/career.hpp"

#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/replace.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ostream>
#include <system_error>
#include <tuple>
#include <utility>

namespace tavelark::core {

namespace {

namespace fs = std::filesystem;

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `name` is the name an add gives one of its own files while it
// writes it: the roster, the history, its record or a
// "history.pre-roster.{s}.jsonl" copy.
bool names_an_add_target(std::string_view name) {
    const fs::path here;
    return name == roster_path(here).filename() || name == history_path(here).filename() ||
           name == add_record_path(here).filename() || is_history_copy_name(name);
}

// The process id in an `add_temporary` name of one of an add's files.
std::optional<std::int64_t> add_temporary_owner(std::string_view name) {
    constexpr std::string_view marker = ".add-";
    constexpr std::string_view tail = ".tmp";
    if (!name.starts_with('.') || !name.ends_with(tail)) {
        return std::nullopt;
    }
    const std::size_t at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0) {
        return std::nullopt;
    }
    const std::string_view digits =
        name.substr(at + marker.size(), name.size() - tail.size() - at - marker.size());
    if (!all_digits(digits) || !names_an_add_target(name.substr(1, at - 1))) {
        return std::nullopt;
    }
    std::int64_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return pid;
}

// The roster file as an add found it: missing (nothing to lose), or its
// exact bytes, which a failed adoption puts back.
struct RosterFile {
    Roster roster;
    std::optional<std::string> bytes;
};

using Kind = AddPlayerError::Kind;

// An error of `kind` with the data that most kinds carry.
AddPlayerError add_error(Kind kind, fs::path path = {}, OsError os = {}) {
    AddPlayerError error;
    error.kind = kind;
    error.path = std::move(path);
    error.os = std::move(os);
    return error;
}

AddPlayerError refused(AddError refusal) {
    AddPlayerError error = add_error(Kind::Refused);
    error.refusal = refusal;
    return error;
}

AddPlayerError write_failed(const OsError& os) {
    // Every file an add makes, renames or removes lies in the data folder:
    // refused for want of the right, it is the folder that may not be
    // written.
    if (!os.path.empty() && (os.code == EACCES || os.code == EPERM || os.code == EROFS)) {
        return add_error(Kind::FolderNotWritable, os.path.parent_path(), os);
    }
    return add_error(Kind::WriteFailed, {}, os);
}

// The record of an adoption under way: the player whose add it is, the
// runs it credited and the copy of the history it made.
struct AddRecord {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t claimed = 0;
    std::string copy; // file name of the history's copy
};

bool read_json(json::Reader& reader, AddRecord& record) {
    return reader.record("AddRecord", [&](json::Fields& f) {
        f.required("id", record.id);
        f.required("name", record.name);
        f.required("claimed", record.claimed);
        f.required("copy", record.copy);
    });
}

void write_json(json::Writer& writer, const AddRecord& record) {
    writer.begin_object();
    writer.field("id", record.id);
    writer.field("name", record.name);
    writer.field("claimed", record.claimed);
    writer.field("copy", record.copy);
    writer.end_object();
}

// A record is a few hundred bytes; anything far past it is not one.
constexpr std::uint64_t add_record_size_limit = 65536;

// The two career files an add rewrites, each with the limit its readers keep.
enum class CareerFile : std::uint8_t { Roster, History };

fs::path path_of(const DataFolderLock& held, CareerFile file) {
    return file == CareerFile::Roster ? roster_path(held.folder()) : history_path(held.folder());
}

std::uint64_t limit_of(CareerFile file) {
    return file == CareerFile::Roster ? roster_size_limit : history_size_limit;
}

// Past its limit, every later read would refuse the career: the one check
// every roster and history write goes through, before anything is written.
std::expected<void, AddPlayerError> within_limit(const DataFolderLock& held, CareerFile file,
                                                 std::uint64_t size) {
    const fs::path at = path_of(held, file);
    if (size > limit_of(file)) {
        return std::unexpected(
            add_error(Kind::WouldPassLimit, at, OsError::too_large(at, size, limit_of(file))));
    }
    return {};
}

// Writes the whole new text of a career file beside it, within its limit;
// renaming it into place is the caller's. The temporary is gone on failure.
std::expected<fs::path, AddPlayerError> stage(const DataFolderLock& held, CareerFile file,
                                              std::string_view text, std::int64_t pid) {
    if (auto checked = within_limit(held, file, text.size()); !checked) {
        return std::unexpected(checked.error());
    }
    const fs::path target = path_of(held, file);
    const fs::path temporary = add_temporary(target, pid);
    // Forced to the disk: the record that names it may be renamed into
    // place next, and must never promise what a power cut took.
    if (auto written = write_temporary(temporary, target, text, Storage::Forced); !written) {
        ::unlink(temporary.c_str());
        if (written.error().path == target) {
            return std::unexpected(add_error(Kind::NotWritable, target, written.error()));
        }
        return std::unexpected(write_failed(written.error()));
    }
    return temporary;
}

// Stages a career file and renames it into place.
std::expected<void, AddPlayerError> rewrite(const DataFolderLock& held, CareerFile file,
                                            std::string_view text, std::int64_t pid) {
    auto staged = stage(held, file, text, pid);
    if (!staged) {
        return std::unexpected(staged.error());
    }
    if (auto renamed = rename_over(*staged, path_of(held, file)); !renamed) {
        ::unlink(staged->c_str());
        return std::unexpected(write_failed(renamed.error()));
    }
    return {};
}

// A roster or history there that may not be written is refused before the
// add copies or writes anything.
std::expected<void, AddPlayerError> writable(const DataFolderLock& held, CareerFile file) {
    const fs::path at = path_of(held, file);
    if (auto judged = replaceable(at); !judged) {
        return std::unexpected(add_error(Kind::NotWritable, at, judged.error()));
    }
    return {};
}

// A file that exists but does not read as a roster is refused: replacing it
// would lose the game's players.
std::expected<RosterFile, AddPlayerError> read_roster_file(const fs::path& at) {
    auto text = read_regular_text(at, roster_size_limit);
    if (!text) {
        if (text.error().kind == OsError::Kind::NotFound) {
            return RosterFile{};
        }
        return std::unexpected(add_error(Kind::RosterUnreadable, at, text.error()));
    }
    auto roster = parse_roster(*text);
    if (!roster) {
        AddPlayerError error = add_error(Kind::NotARoster, at);
        error.reason = roster.error().message();
        return std::unexpected(std::move(error));
    }
    return RosterFile{.roster = std::move(*roster), .bytes = std::move(*text)};
}

// The history's text; none when there is no history. One that cannot be
// read stops the add before anything is written.
std::expected<std::optional<std::string>, AddPlayerError> read_history_file(const fs::path& at) {
    auto text = read_regular_text(at, history_size_limit);
    if (!text) {
        if (text.error().kind == OsError::Kind::NotFound) {
            return std::nullopt;
        }
        return std::unexpected(add_error(Kind::HistoryUnreadable, at, text.error()));
    }
    return std::move(*text);
}

// A copy of exactly `history` that an earlier add made, under whatever
// second it was made; none when there is none. An add stopped before its
// record leaves its copy, and the same add run again a second later must
// not copy the whole history once more.
std::optional<fs::path> earlier_copy(const fs::path& data_dir, std::string_view history) {
    std::error_code ec;
    fs::directory_iterator entries(data_dir, ec);
    for (const fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
        const fs::path& path = entries->path();
        struct stat info {};
        if (!is_history_copy_name(path.filename().native()) || ::lstat(path.c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != history.size()) {
            continue;
        }
        const auto bytes = read_regular_file(path, history_size_limit);
        if (bytes && *bytes == history) {
            return path;
        }
    }
    return std::nullopt;
}

// Copies the history whole under `copy_at`, never over an earlier copy of
// other bytes; a copy of the same bytes (which an add stopped after making
// it left) is the copy.
std::expected<void, AddPlayerError> copy_history(const fs::path& history_at,
                                                 const fs::path& copy_at, std::string_view history,
                                                 std::int64_t pid) {
    // The copy is as private as the history it copies.
    struct stat history_info {};
    const std::optional<unsigned> history_mode =
        ::stat(history_at.c_str(), &history_info) == 0
            ? std::optional(static_cast<unsigned>(history_info.st_mode & 07777))
            : std::nullopt;
    auto copied = write_new_whole(copy_at, history, pid, history_mode);
    if (copied) {
        return {};
    }
    if (copied.error().kind != OsError::Kind::Exists) {
        return std::unexpected(write_failed(copied.error()));
    }
    const auto earlier = read_regular_text(copy_at, history_size_limit);
    if (earlier && *earlier == history) {
        return {};
    }
    return std::unexpected(add_error(Kind::CopyExists, copy_at));
}

// The record is what the next holder of the folder settles the add by: it
// must be whole on the disk before the roster's rename can be.
std::expected<void, AddPlayerError> write_record(const DataFolderLock& held,
                                                 const AddRecord& record, std::int64_t pid) {
    const fs::path at = add_record_path(held.folder());
    if (auto written = replace_durably(at, add_temporary(at, pid), json::to_compact(record));
        !written) {
        return std::unexpected(write_failed(written.error()));
    }
    return {};
}

// Whether a killed add's claimed history is still staged beside the
// history, never renamed into place. Under the held folder no add of a
// live process writes one.
bool history_left_staged(const fs::path& data_dir) {
    const std::string history_name = history_path(data_dir).filename().string();
    std::error_code ec;
    fs::directory_iterator entries(data_dir, ec);
    for (const fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
        const std::string name = entries->path().filename().string();
        if (add_temporary_owner(name) && name.starts_with(fmt::format(".{}.add-", history_name))) {
            return true;
        }
    }
    return false;
}

bool credits_any_run(std::string_view history, std::uint64_t id) {
    return std::ranges::any_of(parse_log(history),
                               [&](const PlayEntry& run) { return run.player == id; });
}

// What stands at the record's name when it is not a regular file, in the
// words of a refusal; none for a regular file.
std::optional<std::string_view> not_a_record_file(const fs::path& at) {
    struct stat entry {};
    if (::lstat(at.c_str(), &entry) != 0 || S_ISREG(entry.st_mode)) {
        return std::nullopt;
    }
    if (S_ISLNK(entry.st_mode)) {
        return "it is a symbolic link, not a regular file";
    }
    if (S_ISDIR(entry.st_mode)) {
        return "it is a folder, not a regular file";
    }
    return "it is not a regular file";
}

// The record of a stopped add, read; none for one that reads but is not
// a record (empty, or torn by a power cut before it reached the disk).
// The add writes its record whole under a temporary name and never through
// a link: anything but a regular file there is no record of ours, and is
// left for the user to look at.
std::expected<std::optional<AddRecord>, AddPlayerError> read_add_record(const fs::path& at) {
    if (const auto what = not_a_record_file(at)) {
        AddPlayerError error = add_error(Kind::RecordUnreadable, at);
        error.reason = *what;
        return std::unexpected(std::move(error));
    }
    auto text = read_regular_text(at, add_record_size_limit);
    if (!text) {
        const OsError::Kind kind = text.error().kind;
        if (kind == OsError::Kind::TooLarge || kind == OsError::Kind::NotUtf8) {
            return std::nullopt;
        }
        AddPlayerError error = add_error(Kind::RecordUnreadable, at);
        error.reason = text.error().message();
        return std::unexpected(std::move(error));
    }
    auto record = json::parse<AddRecord>(*text);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

// The copy of the history comes first, under its name only once whole and
// never over an earlier one; then the claimed history and the roster go to
// temporary files, the record is put in place, and the renames put the
// roster in place before the history, so that no run is ever credited to
// an id no roster holds. `old_roster` is the roster file's text before the
// add, none when there was no file.
std::expected<AddedPlayer, AddPlayerError>
adopt(const DataFolderLock& held, const std::optional<std::string>& old_roster,
      std::string_view roster_text, std::string_view history, std::string_view name,
      std::uint64_t id, std::uint64_t now_ms, std::int64_t pid) {
    const fs::path roster_at = path_of(held, CareerFile::Roster);
    const fs::path history_at = path_of(held, CareerFile::History);
    const Claim claim = claim_unattributed(history, id);
    for (const auto& [file, size] : {std::pair{CareerFile::History, claim.text.size()},
                                     std::pair{CareerFile::Roster, roster_text.size()}}) {
        if (auto checked = within_limit(held, file, size); !checked) {
            return std::unexpected(checked.error());
        }
    }
    fs::path copy_at = history_copy_path(history_at, now_ms / 1000);
    if (auto earlier = earlier_copy(held.folder(), history)) {
        copy_at = std::move(*earlier);
    } else if (auto copied = copy_history(history_at, copy_at, history, pid); !copied) {
        return std::unexpected(copied.error());
    }

    auto history_temporary = stage(held, CareerFile::History, claim.text, pid);
    if (!history_temporary) {
        return std::unexpected(history_temporary.error());
    }
    auto roster_temporary = stage(held, CareerFile::Roster, roster_text, pid);
    const fs::path roster_temporary_at = add_temporary(roster_at, pid);
    auto cleanup = [&] {
        ::unlink(history_temporary->c_str());
        ::unlink(roster_temporary_at.c_str());
    };
    if (!roster_temporary) {
        cleanup();
        return std::unexpected(roster_temporary.error());
    }
    const AddRecord record{.id = id,
                           .name = std::string(name),
                           .claimed = claim.claimed,
                           .copy = copy_at.filename().string()};
    if (auto recorded = write_record(held, record, pid); !recorded) {
        cleanup();
        return std::unexpected(recorded.error());
    }
    const fs::path record_at = add_record_path(held.folder());
    if (auto renamed = rename_over(*roster_temporary, roster_at); !renamed) {
        cleanup();
        ::unlink(record_at.c_str());
        return std::unexpected(write_failed(renamed.error()));
    }
    if (auto renamed = rename_over(*history_temporary, history_at); !renamed) {
        // The history still credits nobody: put the roster back as it was.
        const OsError error = renamed.error();
        cleanup();
        if (old_roster) {
            if (write_temporary(roster_temporary_at, roster_at, *old_roster) &&
                rename_over(roster_temporary_at, roster_at)) {
                ::unlink(record_at.c_str());
                return std::unexpected(write_failed(error));
            }
            // The record stays: whatever takes the folder next credits the
            // runs.
            ::unlink(roster_temporary_at.c_str());
            AddPlayerError stuck = add_error(Kind::RosterNotPutBack, roster_at, error);
            stuck.name = name;
            return std::unexpected(std::move(stuck));
        }
        ::unlink(roster_at.c_str());
        ::unlink(record_at.c_str());
        return std::unexpected(write_failed(error));
    }
    // Left in place, the record is settled by the next holder of the
    // folder, which finds the history already the add's.
    ::unlink(record_at.c_str());
    return AddedPlayer{.id = id, .history_copy = std::move(copy_at), .claimed = claim.claimed};
}

std::expected<AddedPlayer, AddPlayerError> add_player_in(const DataFolderLock& held,
                                                         std::string_view name,
                                                         std::uint64_t now_ms, std::int64_t pid) {
    const std::optional<CompletedAdd>& completed = held.completed_add();
    const fs::path roster_at = path_of(held, CareerFile::Roster);
    auto file = read_roster_file(roster_at);
    if (!file) {
        return std::unexpected(file.error());
    }
    Roster& roster = file->roster;
    // The same add run again after a kill: it is done now.
    if (completed && same_name(normalize_name(name), normalize_name(completed->name))) {
        return AddedPlayer{.id = completed->id,
                           .history_copy = completed->history_copy,
                           .claimed = completed->claimed};
    }
    const bool adopting = !roster.adopted && roster.players.empty();
    const auto id = roster.add(name, now_ms);
    if (!id) {
        return std::unexpected(refused(id.error()));
    }
    if (auto judged = writable(held, CareerFile::Roster); !judged) {
        return std::unexpected(judged.error());
    }

    // The first player inherits the runs the history already holds. Only a
    // missing history means there is none.
    std::optional<std::string> history;
    if (adopting) {
        auto text = read_history_file(path_of(held, CareerFile::History));
        if (!text) {
            return std::unexpected(text.error());
        }
        history = std::move(*text);
        if (history) {
            if (auto judged = writable(held, CareerFile::History); !judged) {
                return std::unexpected(judged.error());
            }
        }
        roster.adopted = true;
    }

    const std::string roster_text = render_roster(roster);
    if (!history) {
        if (auto replaced = rewrite(held, CareerFile::Roster, roster_text, pid); !replaced) {
            return std::unexpected(replaced.error());
        }
        return AddedPlayer{.id = *id, .history_copy = std::nullopt, .claimed = 0};
    }
    return adopt(held, file->bytes, roster_text, *history, name, *id, now_ms, pid);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

} // namespace

std::string RosterReadError::message() const {
    return fmt::format("cannot read the roster at {}: {}", display(path), reason);
}

LoadedRoster load_roster(const std::filesystem::path& data_dir) {
    const fs::path at = roster_path(data_dir);
    const auto text = read_regular_text(at, roster_size_limit);
    if (!text) {
        if (text.error().kind == OsError::Kind::NotFound) {
            return {};
        }
        return {.roster = {}, .error = RosterReadError{at, text.error().message()}};
    }
    auto roster = parse_roster(*text);
    if (!roster) {
        return {.roster = {}, .error = RosterReadError{at, roster.error().message()}};
    }
    return {.roster = std::move(*roster), .error = std::nullopt};
}

std::string HistoryReadError::message() const {
    return fmt::format("cannot read the history at {}: {}", display(path), os.message());
}

LoadedHistory load_history(const std::filesystem::path& data_dir) {
    const auto text = read_regular_text(history_path(data_dir), history_size_limit);
    if (!text) {
        if (text.error().kind == OsError::Kind::NotFound) {
            return {};
        }
        return {.runs = {}, .error = HistoryReadError{history_path(data_dir), text.error()}};
    }
    return {.runs = parse_log(*text), .error = std::nullopt};
}

Career load_career(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) {
        return {};
    }
    LoadedRoster roster = load_roster(*data_dir);
    return {.roster = std::move(roster.roster),
            .roster_error = std::move(roster.error),
            .history = load_history(*data_dir)};
}

std::filesystem::path add_temporary(const std::filesystem::path& target, std::int64_t pid) {
    fs::path name = target;
    name.replace_filename(fmt::format(".{}.add-{}.tmp", target.filename().native(), pid));
    return name;
}

std::expected<void, OsError> write_new_whole(const std::filesystem::path& target,
                                             std::string_view bytes, std::int64_t pid,
                                             std::optional<unsigned> mode) {
    const fs::path temporary = add_temporary(target, pid);
    // Recorded before it is made, so also when its write fails half-way (it
    // is as large as the history); the name is this process's own. The
    // record is not held while the history is written: an interrupt never
    // waits for a write.
    {
        const auto held = hold_leftovers();
        record_leftover(held, temporary, Leftover::File);
    }
    auto written = write_file(temporary, bytes);
    if (!written) {
        remove_leftover(temporary, Leftover::File);
        return written;
    }
    if (mode && ::chmod(temporary.c_str(), static_cast<mode_t>(*mode)) != 0) {
        const int failed = errno;
        remove_leftover(temporary, Leftover::File);
        return std::unexpected(OsError::from_errno(failed, temporary));
    }
    // A hard link, unlike a rename, never replaces a file already there.
    const int linked = ::link(temporary.c_str(), target.c_str());
    const int link_errno = errno;
    remove_leftover(temporary, Leftover::File);
    if (linked != 0) {
        return std::unexpected(OsError::from_errno(link_errno, target));
    }
    return {};
}

std::expected<std::optional<CompletedAdd>, AddPlayerError>
settle_stopped_add(const DataFolderLock& held, std::int64_t pid) {
    const fs::path& data_dir = held.folder();
    const fs::path record_at = add_record_path(data_dir);
    struct stat entry {};
    if (::lstat(record_at.c_str(), &entry) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    auto record = read_add_record(record_at);
    if (!record) {
        return std::unexpected(record.error());
    }
    // A record that does not read proves no add: the add puts it in place
    // whole before its roster is renamed, so one torn or empty was never
    // its promise, and crediting runs by it would hand a player the runs of
    // nobody without the copy the add makes first. It goes; the roster and
    // the history stay as they are.
    std::optional<CompletedAdd> completed;
    if (*record) {
        auto file = read_roster_file(path_of(held, CareerFile::Roster));
        if (!file) {
            return std::unexpected(file.error());
        }
        const std::vector<Player>& players = file->roster.players;
        const auto player =
            std::ranges::find_if(players, [&](const Player& p) { return p.id == (*record)->id; });
        if (player != players.end()) {
            auto history = read_history_file(path_of(held, CareerFile::History));
            if (!history) {
                return std::unexpected(history.error());
            }
            if (*history &&
                (history_left_staged(data_dir) || !credits_any_run(**history, player->id))) {
                const Claim claim = claim_unattributed(**history, player->id);
                if (claim.claimed > 0) {
                    if (auto done = rewrite(held, CareerFile::History, claim.text, pid); !done) {
                        return std::unexpected(done.error());
                    }
                }
            }
            completed = CompletedAdd{.id = player->id,
                                     .name = (*record)->name,
                                     .claimed = (*record)->claimed,
                                     .history_copy = data_dir / (*record)->copy};
        }
    }
    if (::unlink(record_at.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(write_failed(OsError::from_errno(errno, record_at)));
    }
    if (auto flushed = flush_folder(data_dir); !flushed) {
        return std::unexpected(write_failed(flushed.error()));
    }
    return completed;
}

void remove_abandoned_add_temporaries(const std::filesystem::path& data_dir) {
    // This process's own files are those of a live process: they stay.
    (void)remove_dead_temporaries(data_dir, 0, names_an_add_target);
}

std::string AddPlayerError::message() const {
    switch (kind) {
    case Kind::Refused:
        return ascii_lower(core::message(refusal));
    case Kind::NoDataDirectory:
        return "no data directory on this platform";
    case Kind::NotARoster:
    case Kind::RecordUnreadable:
        return fmt::format("cannot read `{}`: {}", display(path), reason);
    case Kind::NotWritable:
        return fmt::format("cannot write `{}`: {}", display(path), os.message());
    case Kind::FolderNotWritable:
        return fmt::format("cannot write in the folder `{}`: {}", display(path), os.message());
    case Kind::RosterUnreadable:
    case Kind::HistoryUnreadable:
        if (os.kind == OsError::Kind::TooLarge) {
            return too_large_message(path, os.size, os.limit);
        }
        return fmt::format("cannot read `{}`: {}", display(path), os.message());
    case Kind::WouldPassLimit:
        return fmt::format("`{}` would be {} bytes, larger than the {} byte limit", display(path),
                           os.size, os.limit);
    case Kind::CopyExists:
        return fmt::format("`{}` already exists", display(path));
    case Kind::WriteFailed:
        return os.message();
    case Kind::RosterNotPutBack:
        return fmt::format("{}; the roster at {} now names {} but the history does not credit "
                           "them",
                           os.message(), display(path), name);
    }
    return os.message();
}

std::expected<AddedPlayer, AddPlayerError> add_player(const DataFolderLock& data,
                                                      std::string_view name, std::uint64_t now_ms,
                                                      std::int64_t pid) {
    return add_player_in(data, name, now_ms, pid);
}

AddPlayerError add_player_without_data_folder(std::string_view name, std::uint64_t now_ms) {
    // Without a folder there is no roster: only the name itself can be
    // refused before the add gives up.
    if (const auto id = Roster{}.add(name, now_ms); !id) {
        return refused(id.error());
    }
    return add_error(Kind::NoDataDirectory);
}

std::optional<Career> load_career_for_report(const std::optional<std::filesystem::path>& data_dir,
                                             std::ostream& err) {
    Career career = load_career(data_dir);
    if (career.roster_error) {
        err << Outside{career.roster_error->message()} << '\n';
        return std::nullopt;
    }
    if (career.history.error) {
        err << Outside{career.history.error->message()} << '\n';
    }
    return career;
}

} // namespace tavelark::core
