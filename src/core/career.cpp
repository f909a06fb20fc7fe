#include "core/career.hpp"

#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/replace.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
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
// writes it: the roster, the history or a "history.pre-roster.{s}.jsonl" copy.
bool names_an_add_target(std::string_view name) {
    if (name == "players.json" || name == "history.jsonl") {
        return true;
    }
    constexpr std::string_view copy_head = "history.pre-roster.";
    constexpr std::string_view copy_tail = ".jsonl";
    if (!name.starts_with(copy_head) || !name.ends_with(copy_tail) ||
        name.size() <= copy_head.size() + copy_tail.size()) {
        return false;
    }
    return all_digits(
        name.substr(copy_head.size(), name.size() - copy_head.size() - copy_tail.size()));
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
    return add_error(Kind::WriteFailed, {}, os);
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

std::expected<void, AddPlayerError> replace_roster(const fs::path& roster_at, std::string_view text,
                                                   std::int64_t pid) {
    const fs::path temporary = add_temporary(roster_at, pid);
    if (auto written = write_temporary(temporary, roster_at, text); !written) {
        ::unlink(temporary.c_str());
        return std::unexpected(write_failed(written.error()));
    }
    if (auto renamed = rename_over(temporary, roster_at); !renamed) {
        ::unlink(temporary.c_str());
        return std::unexpected(write_failed(renamed.error()));
    }
    return {};
}

// The copy of the history comes first, under its name only once whole and
// never over an earlier one; then the claimed history and the roster go to
// temporary files, and the renames put the roster in place before the
// history, so that no run is ever credited to an id no roster holds.
// `old_roster` is the roster file's text before the add, none when there
// was no file.
std::expected<AddedPlayer, AddPlayerError>
adopt(const fs::path& roster_at, const std::optional<std::string>& old_roster,
      std::string_view roster_text, const fs::path& history_at, std::string_view history,
      std::string_view name, std::uint64_t id, std::uint64_t now_ms, std::int64_t pid) {
    // Each file the add writes must stay within the limit its readers keep:
    // past it, every later read would refuse the career.
    const Claim claim = claim_unattributed(history, id);
    for (const auto& [at, size, limit] :
         {std::tuple{history_at, claim.text.size(), history_size_limit},
          std::tuple{roster_at, roster_text.size(), roster_size_limit}}) {
        if (size > limit) {
            return std::unexpected(
                add_error(Kind::WouldPassLimit, at, OsError::too_large(at, size, limit)));
        }
    }

    fs::path copy_at = history_at;
    copy_at.replace_extension(fmt::format(".pre-roster.{}.jsonl", now_ms / 1000));
    // The copy is as private as the history it copies.
    struct stat history_info {};
    const std::optional<unsigned> history_mode =
        ::stat(history_at.c_str(), &history_info) == 0
            ? std::optional(static_cast<unsigned>(history_info.st_mode & 07777))
            : std::nullopt;
    if (auto copied = write_new_whole(copy_at, history, pid, history_mode); !copied) {
        if (copied.error().kind == OsError::Kind::Exists) {
            return std::unexpected(add_error(Kind::CopyExists, copy_at));
        }
        return std::unexpected(write_failed(copied.error()));
    }

    const fs::path history_temporary = add_temporary(history_at, pid);
    const fs::path roster_temporary = add_temporary(roster_at, pid);
    auto cleanup = [&] {
        ::unlink(history_temporary.c_str());
        ::unlink(roster_temporary.c_str());
    };
    if (auto written = write_temporary(history_temporary, history_at, claim.text); !written) {
        cleanup();
        return std::unexpected(write_failed(written.error()));
    }
    if (auto written = write_temporary(roster_temporary, roster_at, roster_text); !written) {
        cleanup();
        return std::unexpected(write_failed(written.error()));
    }
    if (auto renamed = rename_over(roster_temporary, roster_at); !renamed) {
        cleanup();
        return std::unexpected(write_failed(renamed.error()));
    }
    if (auto renamed = rename_over(history_temporary, history_at); !renamed) {
        // The history still credits nobody: put the roster back as it was.
        const OsError error = renamed.error();
        cleanup();
        if (old_roster) {
            if (write_temporary(roster_temporary, roster_at, *old_roster) &&
                rename_over(roster_temporary, roster_at)) {
                return std::unexpected(write_failed(error));
            }
            ::unlink(roster_temporary.c_str());
            AddPlayerError stuck = add_error(Kind::RosterNotPutBack, roster_at, error);
            stuck.name = name;
            return std::unexpected(std::move(stuck));
        }
        ::unlink(roster_at.c_str());
        return std::unexpected(write_failed(error));
    }
    return AddedPlayer{.id = id, .history_copy = std::move(copy_at), .claimed = claim.claimed};
}

std::expected<AddedPlayer, AddPlayerError> add_player_in(const fs::path& data_dir,
                                                         std::string_view name,
                                                         std::uint64_t now_ms, std::int64_t pid) {
    // An add killed half-way leaves its temporary files behind, as large as
    // the history; nothing else will ever take them away.
    remove_abandoned_add_temporaries(data_dir);
    const fs::path roster_at = roster_path(data_dir);
    auto file = read_roster_file(roster_at);
    if (!file) {
        return std::unexpected(file.error());
    }
    Roster& roster = file->roster;
    const bool adopting = !roster.adopted && roster.players.empty();
    const auto id = roster.add(name, now_ms);
    if (!id) {
        return std::unexpected(refused(id.error()));
    }

    // The first player inherits the runs the history already holds. Only a
    // missing history means there is none; one that cannot be read stops
    // the add before anything is written.
    const fs::path history_at = history_path(data_dir);
    std::optional<std::string> history;
    if (adopting) {
        auto text = read_regular_text(history_at, history_size_limit);
        if (text) {
            history = std::move(*text);
        } else if (text.error().kind != OsError::Kind::NotFound) {
            return std::unexpected(add_error(Kind::HistoryUnreadable, history_at, text.error()));
        }
        roster.adopted = true;
    }

    if (roster_at.has_parent_path()) {
        if (auto made = make_directories(roster_at.parent_path()); !made) {
            return std::unexpected(write_failed(made.error()));
        }
    }
    const std::string roster_text = render_roster(roster);
    if (!history) {
        if (auto replaced = replace_roster(roster_at, roster_text, pid); !replaced) {
            return std::unexpected(replaced.error());
        }
        return AddedPlayer{.id = *id, .history_copy = std::nullopt, .claimed = 0};
    }
    return adopt(roster_at, file->bytes, roster_text, history_at, *history, name, *id, now_ms, pid);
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

std::filesystem::path roster_path(const std::filesystem::path& data_dir) {
    return data_dir / "players.json";
}

std::filesystem::path history_path(const std::filesystem::path& data_dir) {
    return data_dir / "history.jsonl";
}

Roster load_roster(const std::filesystem::path& data_dir) {
    const auto text = read_regular_text(roster_path(data_dir), roster_size_limit);
    if (!text) {
        return {};
    }
    return parse_roster(*text).value_or(Roster{});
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
    return {.roster = load_roster(*data_dir), .history = load_history(*data_dir)};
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
    if (auto written = write_file(temporary, bytes); !written) {
        ::unlink(temporary.c_str());
        return written;
    }
    if (mode && ::chmod(temporary.c_str(), static_cast<mode_t>(*mode)) != 0) {
        const int failed = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(OsError::from_errno(failed, temporary));
    }
    // A hard link, unlike a rename, never replaces a file already there.
    const int linked = ::link(temporary.c_str(), target.c_str());
    const int link_errno = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        return std::unexpected(OsError::from_errno(link_errno, target));
    }
    return {};
}

void remove_abandoned_add_temporaries(const std::filesystem::path& data_dir) {
    std::error_code ec;
    fs::directory_iterator entries(data_dir, ec);
    for (const fs::directory_iterator end; !ec && entries != end; entries.increment(ec)) {
        const fs::path& path = entries->path();
        const auto owner = add_temporary_owner(path.filename().native());
        if (owner && process_is_gone(*owner)) {
            ::unlink(path.c_str());
        }
    }
}

std::string AddPlayerError::message() const {
    switch (kind) {
    case Kind::Refused:
        return ascii_lower(core::message(refusal));
    case Kind::NoDataDirectory:
        return "no data directory on this platform";
    case Kind::NotARoster:
        return fmt::format("cannot read `{}`: {}", display(path), reason);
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

std::expected<AddedPlayer, AddPlayerError>
add_player(const std::optional<std::filesystem::path>& data_dir, std::string_view name,
           std::uint64_t now_ms, std::int64_t pid) {
    if (!data_dir) {
        // Without a folder there is no roster: only the name itself can be
        // refused before the add gives up.
        if (const auto id = Roster{}.add(name, now_ms); !id) {
            return std::unexpected(refused(id.error()));
        }
        return std::unexpected(add_error(Kind::NoDataDirectory));
    }
    return add_player_in(*data_dir, name, now_ms, pid);
}

} // namespace tavelark::core
