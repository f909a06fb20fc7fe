/*
 * Settles the songs directory: a missing or unusable choice file yields the default folder, while
 * a well-formed choice is kept even when its directory is absent.
 */
#include "core/library_location.hpp"

#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

#include <system_error>

namespace tavelark::core::location {

bool read_json(core::json::Reader& reader, Location& location) {
    return reader.record("Location",
                         [&](core::json::Fields& f) { f.required("root", location.root); });
}

std::optional<std::filesystem::path> chosen_root(const std::filesystem::path& data) {
    const auto text = core::read_regular_text(library_location_path(data), location_size_limit);
    if (!text) {
        return std::nullopt;
    }
    const auto location = core::json::parse<Location>(*text);
    // The order matters: `front()` needs a non-empty string. A relative root such as "songs" is
    // refused, so the working directory never affects the result.
    if (!location || location->root.empty() || location->root.front() != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(location->root);
}

LibraryRoot library_root(const std::filesystem::path& data) {
    if (auto chosen = chosen_root(data)) {
        std::error_code error;
        // The error_code overload reports a failed lookup without throwing; this must run before
        // `*chosen` is moved from.
        const bool reachable = std::filesystem::is_directory(*chosen, error) && !error;
        return {std::move(*chosen), reachable};
    }
    return {default_songs_folder(data), true};
}

} // namespace tavelark::core::location
