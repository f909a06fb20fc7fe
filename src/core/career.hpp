#pragma once

// Where the game keeps its career files in its data folder, their
// forgiving loaders, and the temporary files of the writers that add to them.

#include "core/history.hpp"
#include "core/os_error.hpp"
#include "core/player.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::core {

/// The largest roster read, in bytes (16 MiB): a roster of players is a few
/// KiB; anything near this is not one.
inline constexpr std::uint64_t roster_size_limit = 16777216;

/// The largest play history read, in bytes (256 MiB): about a million runs,
/// far past any one player's years of play.
inline constexpr std::uint64_t history_size_limit = 268435456;

/// `<data_dir>/players.json`. Nothing is checked.
[[nodiscard]] std::filesystem::path roster_path(const std::filesystem::path& data_dir);

/// `<data_dir>/history.jsonl`. Nothing is checked.
[[nodiscard]] std::filesystem::path history_path(const std::filesystem::path& data_dir);

/// The game's roster in `data_dir`; the empty roster when the file is
/// missing, unreadable, not a regular file, longer than
/// `roster_size_limit`, not UTF-8 or not a roster. Never fails and reports
/// nothing.
[[nodiscard]] Roster load_roster(const std::filesystem::path& data_dir);

/// A play history that exists but cannot be read as UTF-8 text.
struct HistoryReadError {
    std::filesystem::path path;
    OsError os;

    /// "cannot read the history at {path}: {os}".
    [[nodiscard]] std::string message() const;
};

/// What `load_history` found.
struct LoadedHistory {
    /// The runs in file order; none when the file is missing or unreadable.
    std::vector<PlayEntry> runs;
    /// Why a history that is there could not be read; none when it was read
    /// or is missing (a fresh installation has none).
    std::optional<HistoryReadError> error;
};

/// The runs of the game's play history in `data_dir`. Unreadable lines are
/// skipped; a file that cannot be read as UTF-8 text gives no runs and says
/// why. Never fails.
[[nodiscard]] LoadedHistory load_history(const std::filesystem::path& data_dir);

/// The temporary name under which process `pid` writes `target` while
/// adding a player: ".{name}.add-{pid}.tmp" beside it.
[[nodiscard]] std::filesystem::path add_temporary(const std::filesystem::path& target,
                                                  std::int64_t pid);

/// Writes `bytes` to the new file `target` through `add_temporary(target,
/// pid)`, so that the name only ever holds the whole text; the temporary is
/// gone afterwards whatever happens. Errors: `Exists` when `target` is
/// already there (it is then left alone), else the first failed step.
[[nodiscard]] std::expected<void, OsError>
write_new_whole(const std::filesystem::path& target, std::string_view bytes, std::int64_t pid);

/// Removes the temporary files that adding a player leaves in `data_dir`
/// when its process is killed (those of the roster, the history and the
/// history's copies), where the process named in them no longer exists.
/// Others' files and the files of running processes are left alone; a file
/// that cannot be removed is passed over.
void remove_abandoned_add_temporaries(const std::filesystem::path& data_dir);

} // namespace tavelark::core
