#include "core/numeric.hpp"

namespace tavelark::core {

// The helpers are templates; this file keeps the component a real library
// until its other modules arrive and checks that the header stands alone.
static_assert(saturating_cast<std::int32_t>(1e300) == std::numeric_limits<std::int32_t>::max());
static_assert(saturating_cast<std::uint8_t>(-3.0) == 0);

} // namespace tavelark::core
