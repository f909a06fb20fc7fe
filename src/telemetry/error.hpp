#pragma once

// The one error of the telemetry store and of the import of older logs.

#include "core/os_error.hpp"
#include "core/sqlite/connection.hpp"

#include <cstdint>
#include <string>

namespace tavelark::telemetry {

/// A failed store operation: the database's error, a file error, or an
/// import's own refusal.
struct Error {
    enum class Kind : std::uint8_t {
        Sqlite, ///< `sqlite`: "telemetry store: {the database's text}"
        Io,     ///< `io`: "telemetry store: {the file error's text}"
        Import, ///< `text`: "telemetry import: {text}"
    };
    Kind kind = Kind::Sqlite;
    core::sqlite::Error sqlite;
    core::OsError io;
    std::string text;

    [[nodiscard]] static Error of(core::sqlite::Error error);
    [[nodiscard]] static Error of(core::OsError error);
    [[nodiscard]] static Error import(std::string text);

    /// The display text of the kind, as above; the file error's text
    /// (`core::OsError::message`) does not name the path.
    [[nodiscard]] std::string message() const;
};

} // namespace tavelark::telemetry
