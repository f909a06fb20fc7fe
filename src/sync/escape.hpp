#pragma once

#include <string>
#include <string_view>

namespace tavelark::sync {

/// Text from another device made safe for a terminal line: the control
/// characters U+0000 to U+001F, U+007F and U+0080 to U+009F are replaced,
/// line feed, carriage return and tab by `\n`, `\r` and `\t`, every other one
/// by `\u{…}` holding its code in lower-case hexadecimal without leading
/// zeros (ESC is `\u{1b}`). Every other character, backslash and double
/// quote included, and any byte that is not well-formed UTF-8, is copied.
[[nodiscard]] std::string escape_controls(std::string_view text);

} // namespace tavelark::sync
