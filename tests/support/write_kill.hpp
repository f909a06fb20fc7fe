#pragma once

// Crashes at chosen points: a program runs under the write-kill library
// (tests/support/write_kill_preload.cpp), which counts its writes to files
// and its renames and kills it (SIGKILL) just before a chosen one. A clean
// run gives the totals; `kill_points` picks the calls to kill at.

#include "support/process.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {

/// The calls of one run: writes (`write` on a descriptor above 2, `pwrite`,
/// `pwrite64`) and renames (`rename`, `renameat`).
struct WriteCounts {
    std::uint64_t writes = 0;
    std::uint64_t renames = 0;
};

/// Where the program is killed: just before the write or the rename of this
/// number, counted from 1 in the order of the calls; none: not at all. With
/// a `signal` other than SIGKILL, that signal goes to a process group the
/// program leads (with its children, as Ctrl-C reaches them), and the call
/// never returns: the program ends as the signal makes it.
struct KillAt {
    std::optional<std::uint64_t> write = std::nullopt;
    std::optional<std::uint64_t> rename = std::nullopt;
    int signal = 9;
};

struct WriteKillRun {
    ProcessResult process;
    /// The totals the program left at its normal end; none when it was
    /// killed or did not end through `exit`.
    std::optional<WriteCounts> counts;

    /// Whether the program ended by SIGKILL.
    [[nodiscard]] bool killed() const;
};

/// Why the library is missing from this build (the sanitizer build, whose
/// runtime must come first in the preload list); empty when it is here.
[[nodiscard]] std::string write_kill_unavailable();

/// Runs `program` with `args` under the library, killed where `at` says,
/// its wall clock `clock_ahead` later than the real one (a run "a second
/// later" without waiting for it). The library removes LD_PRELOAD from the
/// program's environment, so the program's own children are neither
/// counted nor killed.
[[nodiscard]] WriteKillRun run_under_write_kill(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const KillAt& at = {},
                                                const ProcessOptions& options = {},
                                                std::chrono::seconds clock_ahead = {});

/// The call numbers (from 1) to kill at, out of `total` calls of a clean run,
/// in order: every one when there are at most `most` (at least 20);
/// otherwise the first ten, the last ten and calls evenly spaced between
/// them, as many as `most` leaves room for. The spacing is never wider than
/// a tenth of the run, so that every tenth of 1..`total` holds a point: the
/// middle of a run is where most of its work is. Where `most` is too small
/// for that (20 leaves no room at all), the spread wins over `most`, and up
/// to 29 points result.
[[nodiscard]] std::vector<std::uint64_t> kill_points(std::uint64_t total, std::uint64_t most = 60);

} // namespace tavelark::test
