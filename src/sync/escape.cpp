#include "sync/escape.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace tavelark::sync {

namespace {

void append_escaped(std::string& out, unsigned code) {
    switch (code) {
    case '\n':
        out += "\\n";
        break;
    case '\r':
        out += "\\r";
        break;
    case '\t':
        out += "\\t";
        break;
    default:
        out += fmt::format("\\u{{{:x}}}", code);
        break;
    }
}

} // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            append_escaped(out, byte);
            continue;
        }
        // U+0080 to U+009F are the two-byte sequences C2 80 to C2 9F; C2 only
        // ever leads a sequence, so no other character is split here.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                append_escaped(out, next);
                ++i;
                continue;
            }
        }
        out += static_cast<char>(byte);
    }
    return out;
}

} // namespace tavelark::sync
