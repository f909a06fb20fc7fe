/*
 * Swaps new bytes into a file through a temporary neighbour, and reports any failure of the
 * replacement helper as an `Io` error naming the target rather than the temporary file.
 */
#include "chart/side_file.hpp"

#include "core/replace.hpp"
#include "core/text.hpp"

#include <utility>

namespace tavelark::chart {

std::filesystem::path part_path(const std::filesystem::path& path) {
    // "a/.." has no final name either: the temporary file then goes inside it.
    const std::filesystem::path name = path.filename();
    // The path "a/" has an empty filename, so it gives "a/.part".
    if (name.empty() || name == "..") {
        return path / ".part";
    }
    return path.parent_path() / (core::lossy_utf8(name.native()) + ".part");
}

std::expected<void, ChartIoError> save_side_file(const std::filesystem::path& target,
                                                 std::string_view bytes) {
    if (auto replaced = core::replace_through(target, part_path(target), bytes, false); !replaced) {
        return std::unexpected(ChartIoError::io(target, std::move(replaced.error())));
    }
    return {};
}

} // namespace tavelark::chart
