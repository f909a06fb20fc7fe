#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace tavelark::core {

/// How a child process ended and what it printed.
struct ProcessOutput {
    /// True when it exited normally; `exit_status` then holds its status.
    bool exited = false;
    int exit_status = -1;
    /// The signal that ended it, when it did not exit.
    int signal = 0;
    std::string out;
    std::string err;

    /// True when it exited with status 0.
    [[nodiscard]] bool succeeded() const noexcept { return exited && exit_status == 0; }
};

/// Whether no process of id `pid` exists any more (the system answers
/// "no such process" to an empty signal). A process of another user, or one
/// that cannot be asked, counts as alive; so does every id below 1.
[[nodiscard]] bool is_process_gone(long pid);

/// Runs `program` (looked up on the search path) with `args`, standard
/// input from /dev/null, and both outputs captured; the two pipes are
/// drained together so that a child filling one of them never blocks.
/// Always waits for the child. Errors: the operating system's error when
/// the pipes cannot be made or the program cannot be started.
[[nodiscard]] std::expected<ProcessOutput, std::error_code>
run_captured(const std::string& program, const std::vector<std::string>& args);

} // namespace tavelark::core
