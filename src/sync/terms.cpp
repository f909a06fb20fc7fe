/*
 * Escapes quotes and backslashes before control characters, so that the second pass's own escapes
 * are not escaped again.
 */
#include "sync/terms.hpp"

#include "core/text.hpp"

namespace tavelark::sync {

std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return core::escape_controls(out);
}

} // namespace tavelark::sync
