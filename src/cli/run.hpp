#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

namespace tavelark::cli {

/// The program's entry: parses `args` (the program path first, then the
/// arguments as raw bytes), runs the chosen command and returns its exit
/// status. Output goes to `out`, messages to `err`.
[[nodiscard]] std::uint8_t run(std::span<const std::string> args, std::ostream& out,
                               std::ostream& err);

} // namespace tavelark::cli
