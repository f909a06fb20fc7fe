#pragma once

// The sync's own terms that its error, its hub and its published files all
// use: the snapshot format this build knows, and how a name read from the
// hub or a file is quoted in a message. They sit below the error, so that
// the error's messages name them without depending on the modules that
// raise it.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavelark::sync {

/// The snapshot format this build writes and reads.
inline constexpr std::uint64_t snapshot_format = 1;

/// A name from the hub or a file as a message quotes it: in double quotes,
/// a double quote or backslash inside escaped by a backslash, control
/// characters escaped.
[[nodiscard]] std::string quoted_name(std::string_view name);

} // namespace tavelark::sync
