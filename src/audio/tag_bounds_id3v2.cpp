#include "audio/tag_bounds.hpp"

namespace tavelark::audio {

TagBounds measure_id3v2(const core::FileDescriptor& /*file*/, std::uint64_t start,
                        std::uint64_t /*size*/) {
    return TagBounds{{}, start};
}

} // namespace tavelark::audio
