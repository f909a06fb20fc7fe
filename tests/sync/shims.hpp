#pragma once

// The programs the sync command runs, wrapped for the tests: a folder of
// scripts put first on PATH, one each for `sh`, `ssh`, `rsync`, `pgrep` and
// `hostname`, and a folder holding only `cat`, which a hub's shell runs to
// write a file (the test's SSH server puts it first on the hub's PATH). Each call is numbered per
// sync (by the tag in the sync's environment) and its arguments are logged; the real program then
// runs, unless the sync's fault list says otherwise for that call:
//
//     sh:fail@3    call 3 of `sh` fails without running
//     rsync:kill@2 call 2 of `rsync` kills the sync (the parent of the first
//                  shim: `sh` may start rsync) with SIGKILL
//     ssh:die@2    call 2 of `ssh` ends by SIGKILL itself, as a child cut off
//     ssh:cut@2    call 2 of `ssh` runs, then ends by SIGKILL itself: the
//                  hub did the work, and the answer is lost
//     ssh:stop@4   call 4 of `ssh` stops the test's sshd and ends the
//                  connections it serves first
//     sh:hold@1    call 1 of `sh` waits until the test opens the sync's gate
//     sh:run@5     call 5 of `sh` first runs the test's command in its folder
//     cat:short@2  call 2 of `cat` passes on only the first ten bytes of its
//                  input, as a connection cut short
//     sh:env@3     call 3 of `sh` is bash, which first reads the test's command
//                  as its start-up file (BASH_ENV); ssh:env@3 sends it to
//                  the server's shell so, when that is bash and the server
//                  accepts BASH_ENV
//
// `pgrep` exits with the status the test chooses (1 unless told) and
// `hostname` prints the name the test chooses (nothing unless told); both
// can be left out so that the real programs run. Every finished call is
// reported on the sync's report pipe, when the test made one: "<program>
// <call> <status>".

#include "support/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::sync::test {

/// What one sync run gets from the shims.
struct ShimRun {
    /// Names this sync's call numbers, logs, gate and report pipe.
    std::string tag = "run";
    /// Space-separated "<program>:<action>@<call>" entries.
    std::string faults = {};
    /// The command of a `run` fault.
    std::string command = {};
    /// What `hostname` prints; none: nothing.
    std::optional<std::string> hostname = std::nullopt;
    /// The exit status of `pgrep`.
    int pgrep_status = 1;
    /// The `ssh` configuration file every `ssh` call is given.
    std::string ssh_config = {};
    /// The process id a `stop` fault ends.
    int sshd_pid = 0;
};

class Shims {
public:
    /// Writes the scripts to `root`/bin and keeps their state in
    /// `root`/state; without `fake_pgrep` the real `pgrep` runs.
    explicit Shims(const std::filesystem::path& root, bool fake_pgrep = true);

    /// The environment and working folder of a sync run.
    [[nodiscard]] tavelark::test::ProcessOptions options(const ShimRun& run,
                                                         const std::filesystem::path& cwd) const;

    /// How many times `program` was called in the run tagged `tag`.
    [[nodiscard]] int count(const std::string& tag, const std::string& program) const;

    /// The arguments of every call of `program` in the run tagged `tag`, in
    /// order.
    [[nodiscard]] std::vector<std::vector<std::string>> calls(const std::string& tag,
                                                              const std::string& program) const;

    /// Forgets the calls of the run tagged `tag`, so that it can be run again.
    void reset(const std::string& tag) const;

    [[nodiscard]] const std::filesystem::path& state() const { return state_; }

    /// The folder of the `cat` wrapper alone.
    [[nodiscard]] const std::filesystem::path& hub_bin() const { return hub_bin_; }

private:
    std::filesystem::path bin_;
    std::filesystem::path hub_bin_;
    std::filesystem::path state_;
};

/// A sync's report pipe and gate, made before it starts.
class Channel {
public:
    Channel(const Shims& shims, const std::string& tag);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    /// Waits until the sync reports the line "<program> <call> <status>"
    /// (any status); false after `deadline_s` seconds or at a report of a
    /// later call of that program.
    [[nodiscard]] bool wait_for(const std::string& program, int call, double deadline_s = 60);

    /// Lets the next held call go on (now, or when it comes).
    void open_gate();

private:
    int report_ = -1;
    int gate_ = -1;
    std::string pending_;
};

} // namespace tavelark::sync::test
