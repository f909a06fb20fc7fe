#pragma once

// The names and the chord-evidence summary of the `poly` body.

#include "chart/poly.hpp"

#include <filesystem>
#include <string>

namespace tavelark::cli::poly {

/// The display name of `path`: its last name component (invalid UTF-8
/// replaced by U+FFFD), the path split at "/" with empty components and
/// "." components (except a leading one) left out. The whole path as given
/// when no component is left or the last is "." or "..": "a/", "a/." and
/// "./a" give "a"; ".", "..", "a/.." and "/" give themselves.
[[nodiscard]] std::string file_name(const std::filesystem::path& path);

/// How many chord events of the song's active Expert chart in `folder`
/// have chord evidence in `file`: "; chord evidence at {n} of {events}
/// Expert events ({percent} %)", or "" when the folder cannot be listed,
/// the active chart cannot be loaded or it has no Expert difficulty.
[[nodiscard]] std::string evidence_line(const std::filesystem::path& folder,
                                        const chart::PolyFile& file);

} // namespace tavelark::cli::poly
