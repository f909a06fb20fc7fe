/*
 * Picks the active chart file of a song folder. resolve_active starts from the plain chart name
 * and gives another answer only when the pointer text parses, holds a name that version_number
 * accepts, and that name is among the folder's entries; otherwise it falls back without reporting
 * an error. The functions keep no state and open no files: the caller hands in the pointer text
 * and the names.
 */
#include "chart/versions.hpp"

#include "core/json.hpp"

#include <algorithm>
#include <limits>

namespace tavelark::chart {
namespace {

namespace json = core::json;

// The pointer file: only "active" is read, other members are ignored.
struct ActivePointer {
    std::string active;
};

bool read_json(json::Reader& r, ActivePointer& pointer) {
    return r.record("ActivePointer",
                    [&](json::Fields& f) { f.required("active", pointer.active); });
}

} // namespace

std::optional<std::uint32_t> version_number(std::string_view name) noexcept {
    constexpr std::string_view prefix = "chart.v";
    constexpr std::string_view suffix = ".json";
    // The strict size test leaves at least one character between prefix and suffix, so
    // digits.front() below is valid: "chart.v.json" has 12 characters, 7 + 5, and is refused here.
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.front() == '0') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // value is below 4294967295 before each step, so this cannot overflow 64 bits however long
        // the name is.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The largest u32 is kept back as a marker: 4294967294 is the last version.
        if (value >= std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::string resolve_active(std::optional<std::string_view> pointer,
                           std::span<const std::string> entries) {
    std::string answer(plain_chart_name);
    if (!pointer) {
        return answer;
    }
    // Only the object form counts; the array form of records is no pointer.
    const std::string_view text = *pointer;
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || text[first] != '{') {
        return answer;
    }
    const auto parsed = json::parse<ActivePointer>(text);
    if (!parsed) {
        return answer;
    }
    const std::string& name = parsed->active;
    const bool is_chart_name = name == plain_chart_name || version_number(name).has_value();
    if (is_chart_name && std::find(entries.begin(), entries.end(), name) != entries.end()) {
        return name;
    }
    return answer;
}

} // namespace tavelark::chart
