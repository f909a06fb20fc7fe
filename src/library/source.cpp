/*
 * Stores a metadata origin in JSON as text, not as a number.
 */
#include "library/source.hpp"

namespace tavelark::library {

bool read_json(core::json::Reader& r, MetaSource& out) {
    std::size_t index = 0;
    if (!r.enumeration(meta_source_names, "MetaSource", index)) {
        return false;
    }
    // Valid because names and enumerators share one order: "embedded" is index 3, `Embedded`.
    out = static_cast<MetaSource>(index);
    return true;
}

void write_json(core::json::Writer& w, MetaSource source) {
    w.string(name(source));
}

} // namespace tavelark::library
