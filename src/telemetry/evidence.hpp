#pragma once

// The recorded sessions of one chart difficulty, gathered for a review from
// a folder of older per-session logs or from the game's store.

#include "core/os_error.hpp"
#include "telemetry/error.hpp"
#include "telemetry/review.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::telemetry {

/// Why no sessions could be gathered.
struct EvidenceError {
    enum class Kind : std::uint8_t {
        /// `dir`, `io`: "cannot read `{dir}`: {the file error's text}"
        UnreadableDir,
        /// `store`: the store error's text
        Store,
        /// "no data directory on this platform; pass --telemetry-dir"
        NoDataDir,
    };
    Kind kind = Kind::NoDataDir;
    std::filesystem::path dir;
    core::OsError io;
    Error store;

    /// The display text of the kind, as above.
    [[nodiscard]] std::string message() const;
};

/// The recorded sessions of one chart difficulty, and the source they came
/// from.
struct Evidence {
    std::vector<review::Session> sessions;
    /// The source's path, as text: the log folder or the database file.
    std::string source;
    /// The database file, when the sessions came from the store.
    std::optional<std::filesystem::path> store;
    /// Each log file of the folder, read or tried, when they came from logs.
    std::vector<std::filesystem::path> logs;
};

/// The recorded sessions whose title and artist equal `title` and `artist`
/// byte for byte and whose difficulty name equals `difficulty` lower-cased,
/// from the first source that applies: the log folder `telemetry_dir`
/// (`from_dir`); else the game's store in the data folder `data_dir` when
/// it names an existing regular file (opened read-write, so an older schema
/// is brought up to date; sessions newest first, converted to the log form);
/// else the game's log folder in `data_dir`. Sessions of every chart version
/// and autopilot sessions are all returned. Errors: `from_dir`'s, `Store`
/// (nothing else is tried then), or `NoDataDir` without a data folder.
[[nodiscard]] std::expected<Evidence, EvidenceError>
sessions_for(std::string_view title, std::string_view artist, std::string_view difficulty,
             const std::optional<std::filesystem::path>& telemetry_dir,
             const std::optional<std::filesystem::path>& data_dir);

/// The sessions of the log files in `dir` (names whose text after the last
/// dot, a dot that is not the name's first character, is exactly "jsonl")
/// whose header names `title`, `artist` and `difficulty` lower-cased, each
/// byte for byte, in listing order. Each file is read by
/// `legacy::read_log_text`; a file that is not a regular file, cannot be
/// read or does not parse is passed over silently. Errors: `UnreadableDir`
/// when the folder cannot be listed.
[[nodiscard]] std::expected<std::vector<review::Session>, EvidenceError>
from_dir(const std::filesystem::path& dir, std::string_view title, std::string_view artist,
         std::string_view difficulty);

} // namespace tavelark::telemetry
