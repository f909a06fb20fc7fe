#include "core/career.hpp"

#include "core/fs.hpp"
#include "core/process.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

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

std::filesystem::path add_temporary(const std::filesystem::path& target, std::int64_t pid) {
    fs::path name = target;
    name.replace_filename(fmt::format(".{}.add-{}.tmp", target.filename().native(), pid));
    return name;
}

std::expected<void, OsError> write_new_whole(const std::filesystem::path& target,
                                             std::string_view bytes, std::int64_t pid) {
    const fs::path temporary = add_temporary(target, pid);
    if (auto written = write_file(temporary, bytes); !written) {
        ::unlink(temporary.c_str());
        return written;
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

} // namespace tavelark::core
