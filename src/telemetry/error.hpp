#pragma once

// The one error of the telemetry store and of the import of older logs.

#include "core/os_error.hpp"
#include "core/sqlite/connection.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavelark::telemetry {

/// A failed store operation: the database's error, a file error, or an
/// import's own refusal.
struct Error {
    enum class Kind : std::uint8_t {
        Sqlite, ///< `sqlite`: "telemetry store: {the database's text}"
        Io,     ///< `io`: "telemetry store: {the file error's text}"
        Import, ///< `text`: "telemetry import: {text}"
        /// `text`: "cannot write the telemetry store `{path}`: {why} to
        /// {doing} here", for a store ours to read but not to write
        /// (`core::sqlite::is_not_ours_to_write`)
        Unwritable,
    };
    Kind kind = Kind::Sqlite;
    core::sqlite::Error sqlite;
    core::OsError io;
    std::string text;

    [[nodiscard]] static Error of(core::sqlite::Error error);
    [[nodiscard]] static Error of(core::OsError error);
    [[nodiscard]] static Error import(std::string text);
    /// The refusal to write the store at `path`, for `why`
    /// (`core::sqlite::recognise`'s text, ending in what to do), to do
    /// `doing` ("import"); the path as `core::Outside` shows it.
    [[nodiscard]] static Error unwritable(const std::filesystem::path& path, std::string_view why,
                                          std::string_view doing);

    /// The display text of the kind, as above; the file error's text
    /// (`core::OsError::message`) does not name the path.
    [[nodiscard]] std::string message() const;
};

} // namespace tavelark::telemetry
