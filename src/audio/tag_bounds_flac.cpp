#include "audio/tag_bounds.hpp"

namespace tavelark::audio {

TagBounds measure_flac(const core::FileDescriptor& /*file*/, std::uint64_t start,
                       std::uint64_t /*size*/) {
    return TagBounds{{}, start};
}

} // namespace tavelark::audio
