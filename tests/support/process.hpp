#pragma once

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

/// Runs the built tavelark-cli.
[[nodiscard]] ProcessResult run_cli(const std::vector<std::string>& args,
                                    const ProcessOptions& options = {});

/// The id of a process that has just ended: nothing runs under it now.
[[nodiscard]] long pid_of_ended_process();

} // namespace tavelark::test
