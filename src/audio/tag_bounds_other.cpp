// The measurers of the containers whose tag blocks are not measured yet:
// their tags reach FFmpeg as they are. Each is replaced by a file of its own
// that measures them.

#include "audio/tag_bounds.hpp"

namespace tavelark::audio {

TagBounds measure_ogg(const core::FileDescriptor& /*file*/, std::uint64_t /*start*/,
                      std::uint64_t /*size*/) {
    return {};
}

TagBounds measure_matroska(const core::FileDescriptor& /*file*/, std::uint64_t /*start*/,
                           std::uint64_t /*size*/) {
    return {};
}

TagBounds measure_mp4(const core::FileDescriptor& /*file*/, std::uint64_t /*start*/,
                      std::uint64_t /*size*/) {
    return {};
}

} // namespace tavelark::audio
