#pragma once

// Child processes run by the program's one rule (input from /dev/null or
// from a file the caller opened, both outputs drained together, always
// waited for; a helper and a captured child started, grouped and recorded
// for an interrupt alike), and whether a process id still
// names a live process, which decides when a lock or a temporary file it left
// may be taken over or cleared away.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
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

/// A child that runs whole, to its end, whatever interrupts the run: a
/// command on the hub lock, which a cut would leave in a state no release
/// can read. Given to `run_captured`, it marks the child so (an interrupt
/// sends its group no signal and waits for it, core/interrupt.hpp) and
/// keeps how the child ended, from the moment it has ended and its output
/// is read: the thread that started it then waits for the end of the
/// process, and the release the interrupt runs reads the answer here.
/// Read and written under a lock of its own, from any thread; one child at
/// a time.
class WholeChild {
public:
    /// What is known of the latest child started with this.
    struct Reading {
        /// Started and not yet ended.
        bool running = false;
        /// How it ended, once it has; none before, and when its end could
        /// not be read.
        std::optional<ProcessOutput> ended;
    };

    [[nodiscard]] Reading read() const;

    /// For `run_captured`: a child has started with this, so far running.
    void started();
    /// For `run_captured`: the child has ended as `ended` says.
    void ended(std::optional<ProcessOutput> ended);

private:
    mutable std::mutex lock_;
    Reading reading_;
};

/// Runs `program` (looked up on the search path) with `args`, standard
/// input from /dev/null (or from the open descriptor `input`, which stays
/// open here: the child reads it from where it stands), and both outputs
/// captured; the two pipes are drained together so that a child filling
/// one of them never blocks.
/// Always waits for the child, which starts in `working_dir` (this
/// process's own when empty). While an interrupt thread runs
/// (core/interrupt.hpp) the child starts in a process group of its own,
/// recorded until it has been waited for, so that an interrupt stops it and
/// its own children, or, with `whole`, lets it run to its end and waits for
/// its answer, kept in `whole`. A child the interrupt thread starts is
/// killed after `release_child_wait`; with `whole` it is left running after
/// `lock_bounds().run_wait`, never killed nor waited for. Errors: the
/// operating system's error when the pipes cannot be made or the program
/// cannot be started (a working folder it cannot enter included); ETIMEDOUT
/// for a child killed or left so.
[[nodiscard]] std::expected<ProcessOutput, std::error_code>
run_captured(const std::string& program, const std::vector<std::string>& args,
             const std::filesystem::path& working_dir = {}, int input = -1,
             WholeChild* whole = nullptr);

/// A helper process started by `start_helper`; `wait_helper` reaps it.
struct Helper {
    std::int64_t pid = -1;
};

/// Starts `program` (a path, not looked up) with `args`, standard input and
/// both outputs on /dev/null (a helper talks only through `passed`), and
/// `passed` open in it as descriptor `passed_as`. Signals start unblocked
/// and at their default action, SIGPIPE excepted. The caller must
/// `wait_helper` it. Errors: the operating system's error when it cannot be
/// started.
[[nodiscard]] std::expected<Helper, std::error_code>
start_helper(const std::filesystem::path& program, const std::vector<std::string>& args, int passed,
             int passed_as);

/// Waits for `helper` to end. Errors: the operating system's error of the
/// wait. The output fields stay empty.
[[nodiscard]] std::expected<ProcessOutput, std::error_code> wait_helper(Helper helper);

/// The file this program was started from, to start it again as a helper:
/// /proc/self/exe on Linux, the loader's record on macOS; empty when the
/// system cannot say.
[[nodiscard]] std::filesystem::path own_executable();

/// Whether no process with id `pid` exists any more, so that files named
/// after it belong to nobody. False when it exists (also when it belongs to
/// another user) and for ids that name no single process (0 or less, or
/// beyond the system's range).
[[nodiscard]] bool process_is_gone(std::int64_t pid) noexcept;

} // namespace tavelark::core
