/*
 * Builds the file layer's errors and turns them into text or a `std::error_code`. The factories
 * set the kind and the fields that go with it. Kinds with an errno keep it in `code`; the others
 * take their nearest errno, and all but `TooLarge` their text, from the `rules` table, which is
 * consulted before `code` is used.
 */
#include "core/os_error.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace tavelark::core {

namespace {

// The kinds that carry no errno: their fixed texts, and the nearest errno
// for `error_code`.
struct Rule {
    OsError::Kind kind;
    std::string_view text;
    std::errc code;
};

// A kind without an errno needs a row here, or it would be reported through `code`, which
// `of_kind` leaves at 0. The array size must match the rows: a spare one would be
// value-initialised to `NotFound`, the first enumerator, and hide that kind's errno.
constexpr std::array<Rule, 6> rules{{
    {OsError::Kind::NotUtf8, "stream did not contain valid UTF-8",
     std::errc::illegal_byte_sequence},
    {OsError::Kind::NulInPath, "file name contained an unexpected NUL byte",
     std::errc::invalid_argument},
    {OsError::Kind::WriteZero, "failed to write whole buffer", std::errc::io_error},
    {OsError::Kind::NotRegular, "not a regular file", std::errc::invalid_argument},
    // The text of `TooLarge` carries its numbers: built in `message`.
    {OsError::Kind::TooLarge, "", std::errc::file_too_large},
    {OsError::Kind::Link, "it is a symbolic link, which is never written through",
     std::errc::too_many_symbolic_link_levels},
}};

// Null means that the kind has no row and its errno is in `code`.
const Rule* rule_of(OsError::Kind kind) {
    const auto* found = std::ranges::find(rules, kind, &Rule::kind);
    return found == rules.end() ? nullptr : found;
}

} // namespace

OsError OsError::from_errno(int code, std::filesystem::path path) {
    const Kind kind = code == ENOENT   ? Kind::NotFound
                      : code == EEXIST ? Kind::Exists
                                       : Kind::System;
    return OsError{.kind = kind, .path = std::move(path), .code = code};
}

OsError OsError::of_kind(Kind kind, std::filesystem::path path) {
    return OsError{.kind = kind, .path = std::move(path)};
}

OsError OsError::too_large(std::filesystem::path path, std::uint64_t size, std::uint64_t limit) {
    return OsError{.kind = Kind::TooLarge, .path = std::move(path), .size = size, .limit = limit};
}

OsError OsError::with_path(std::filesystem::path file) const {
    // Works on a copy, so this error keeps its own path while kind, errno and sizes carry over.
    OsError moved = *this;
    moved.path = std::move(file);
    return moved;
}

std::string OsError::message() const {
    // Must come before the table lookup, because the row for this kind has an empty text.
    if (kind == Kind::TooLarge) {
        return fmt::format("the file is {} bytes, larger than the {} byte limit", size, limit);
    }
    if (const Rule* rule = rule_of(kind)) {
        return std::string(rule->text);
    }
    // On Linux, code 13 gives "Permission denied (os error 13)".
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

std::error_code OsError::error_code() const {
    if (const Rule* rule = rule_of(kind)) {
        return std::make_error_code(rule->code);
    }
    // The generic category reads `code` as a POSIX errno, so the result compares equal to the
    // matching `std::errc`.
    return {code, std::generic_category()};
}

std::string too_large_message(const std::filesystem::path& path, std::uint64_t size,
                              std::uint64_t limit) {
    return fmt::format("`{}` is {} bytes, larger than the {} byte limit", display(path), size,
                       limit);
}

} // namespace tavelark::core
