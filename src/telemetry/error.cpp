/*
 * Makes the telemetry store's errors and their display texts: each factory sets the kind with the
 * one payload field that kind uses, and the message reads only the field its kind names, so the
 * two must be set together.
 */
#include "telemetry/error.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <utility>

namespace tavelark::telemetry {

Error Error::of(core::sqlite::Error error) {
    Error e;
    e.kind = Kind::Sqlite;
    e.sqlite = std::move(error);
    return e;
}

Error Error::of(core::OsError error) {
    Error e;
    e.kind = Kind::Io;
    e.io = std::move(error);
    return e;
}

Error Error::import(std::string text) {
    Error e;
    e.kind = Kind::Import;
    e.text = std::move(text);
    return e;
}

Error Error::unwritable(const std::filesystem::path& path, std::string_view why,
                        std::string_view doing) {
    Error e;
    e.kind = Kind::Unwritable;
    e.text = fmt::format("cannot write the telemetry store `{}`: {} to {} here",
                         core::Outside{path}.shown(), why, doing);
    return e;
}

std::string Error::message() const {
    switch (kind) {
    case Kind::Sqlite:
        return fmt::format("telemetry store: {}", sqlite.message());
    case Kind::Io:
        return fmt::format("telemetry store: {}", io.message());
    case Kind::Import:
        return fmt::format("telemetry import: {}", text);
    // Already a whole sentence with the path in it from `unwritable`, so no prefix is added as for
    // the other kinds.
    case Kind::Unwritable:
        return text;
    }
    return {};
}

} // namespace tavelark::telemetry
