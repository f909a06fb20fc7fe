#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {

struct ProcessResult {
    int status = -1; ///< exit status, or 128 + signal number
    std::string out;
    std::string err;
    /// The child's peak resident memory, in KiB (wait4's rusage).
    long max_rss_kib = 0;
    /// True when the child outlived `ProcessOptions::deadline_s` and was killed.
    bool timed_out = false;
};

struct ProcessOptions {
    /// Environment entries to set (or, with an empty optional, to remove)
    /// on top of the test's own environment.
    std::map<std::string, std::optional<std::string>> env;
    /// Working folder of the child; the test's own when empty.
    std::string cwd;
    /// Bytes given on standard input; /dev/null when absent.
    std::optional<std::string> input;
    /// Kills the child (SIGKILL) when it runs longer than this, in seconds.
    std::optional<double> deadline_s;
};

/// Runs `program` with `args` (not including the program itself), draining
/// both output pipes together, and waits for it.
[[nodiscard]] ProcessResult run_process(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const ProcessOptions& options = {});

/// A child that runs beside the test: started at construction, stopped
/// (SIGTERM) and waited for when the object goes away. Its standard input is
/// /dev/null, its standard error the test's own; of its standard output only
/// the first line is read.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                      const ProcessOptions& options = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    /// The first line the child wrote, without its line feed; empty when it
    /// could not start or ended without writing one.
    [[nodiscard]] const std::string& first_line() const { return first_line_; }

private:
    int pid_ = -1;
    std::string first_line_;
};

/// A child that runs beside the test with all three standard streams on
/// pipes: the test writes to its input, reads its output up to a given line,
/// and ends it. Started at construction; killed (SIGKILL) and waited for when
/// the object goes away while it still runs. Of `ProcessOptions`, the
/// environment and the working folder apply.
class PipedProcess {
public:
    PipedProcess(const std::string& program, const std::vector<std::string>& args,
                 const ProcessOptions& options = {});
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    /// Whether the child was started (a failure to start fails the test).
    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] int pid() const { return pid_; }

    /// Writes `text` whole to the child's input; false (without a signal)
    /// when the child no longer reads it or the input is closed.
    bool write_input(const std::string& text);
    /// Closes the child's input: it reads the end of its input next.
    void close_input();

    /// Reads both outputs together until standard output holds a whole line
    /// equal to `line`; false when the outputs end or `deadline_s` seconds
    /// pass first. Lines read before stay in `out()`.
    [[nodiscard]] bool read_until_line(const std::string& line, double deadline_s = 60);
    /// Reads both outputs together until standard error holds `count`
    /// copies of `text`; false when the outputs end or `deadline_s` seconds
    /// pass first.
    [[nodiscard]] bool read_until_err_holds(const std::string& text, std::size_t count = 1,
                                            double deadline_s = 60);

    /// Closes the input, reads both outputs to their end and waits for the
    /// child; its status, its whole output and its peak memory.
    ProcessResult wait();
    /// Sends SIGKILL to the child's process id and waits for it.
    ProcessResult kill_and_wait();

    /// Everything read so far from standard output and standard error.
    [[nodiscard]] const std::string& out() const { return result_.out; }
    [[nodiscard]] const std::string& err() const { return result_.err; }

private:
    // Reads what is ready on both pipes, waiting at most `wait_ms` (-1: no
    // limit); false once both have ended.
    bool pump(int wait_ms);
    ProcessResult reap();

    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    // Where the search for a line on standard output goes on.
    std::size_t scanned_ = 0;
    ProcessResult result_;
};

/// Runs the built tavelark-cli.
[[nodiscard]] ProcessResult run_cli(const std::vector<std::string>& args,
                                    const ProcessOptions& options = {});

/// The id of a process that has just ended: nothing runs under it now.
[[nodiscard]] long pid_of_ended_process();

/// The song helper this process runs: its child started as one; -1 when
/// none runs.
[[nodiscard]] long running_song_helper();

/// Returns once `pid`, a child of this process not yet waited for, has
/// ended; it stays to be waited for.
void wait_for_end(long pid);

} // namespace tavelark::test
