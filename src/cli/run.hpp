#pragma once

// The program as a function: `main` hands it the arguments and the environment
// it built, and tests call it in-process with their own, then read what it
// wrote and the status it returned.

#include "cli/env.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>

namespace tavelark::cli {

/// The program's entry: parses `args` (the program path first, then the
/// arguments as raw bytes), runs the chosen command in `env` and returns its
/// exit status. Output goes to `env.out`, messages to `env.err`. Output that
/// cannot be written turns a success into a failure (the status the
/// command's table entry gives: 1, or 2 for the commands that fail with 2),
/// with "cannot write to standard output: {}" on `env.err`; a closed pipe
/// ends quietly with the command's status.
[[nodiscard]] std::uint8_t run(std::span<const std::string> args, const Env& env);

/// Calls `body` and returns its status. An exception that escapes it ends
/// here instead of the process: one line on `err`, "out of memory" for an
/// allocation failure, "internal error: {what}" for another `std::exception`
/// (its text escaped for the terminal) and "internal error" for anything
/// else, then status 2. Nothing is undone: every writer replaces its file
/// whole, so none is left half-written.
[[nodiscard]] std::uint8_t run_guarded(const std::function<std::uint8_t()>& body,
                                       std::ostream& err) noexcept;

} // namespace tavelark::cli
