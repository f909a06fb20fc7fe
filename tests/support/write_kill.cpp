/*
 * Runs a program with a preloaded library that can end it at a chosen write or rename, and picks
 * the call numbers to try. Orders go to the library through environment variables, and the totals
 * come back through a file in a scratch folder. In a build without the library, a run adds a test
 * failure and returns an empty result, so tests should ask write_kill_unavailable first.
 */
#include "support/write_kill.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>

namespace tavelark::test {

bool WriteKillRun::killed() const {
    return process.status == 128 + SIGKILL;
}

std::string write_kill_unavailable() {
#ifdef TAVELARK_WRITE_KILL_LIBRARY
    return "";
#else
    return "the write-kill library is not built with the sanitizers";
#endif
}

WriteKillRun run_under_write_kill(const std::string& program, const std::vector<std::string>& args,
                                  const KillAt& at, const ProcessOptions& options,
                                  std::chrono::seconds clock_ahead) {
    WriteKillRun run;
#ifdef TAVELARK_WRITE_KILL_LIBRARY
    TempDir scratch;
    const std::filesystem::path counts = scratch / "counts";
    ProcessOptions with = options;
    with.env["LD_PRELOAD"] = TAVELARK_WRITE_KILL_LIBRARY;
    with.env["TAVELARK_WRITE_COUNTS"] = counts.string();
    const auto number = [](const std::optional<std::uint64_t>& n) {
        return n ? std::optional(std::to_string(*n)) : std::nullopt;
    };
    with.env["TAVELARK_KILL_AT_WRITE"] = number(at.write);
    with.env["TAVELARK_KILL_AT_RENAME"] = number(at.rename);
    with.env["TAVELARK_CLOCK_AHEAD_S"] = std::to_string(clock_ahead.count());
    with.env["TAVELARK_KILL_SIGNAL"] = std::to_string(at.signal);
    run.process = run_process(program, args, with);
    // A missing file is no error here: `counts` then stays empty. The file must be read before
    // `scratch` goes out of scope and removes it.
    if (std::filesystem::exists(counts)) {
        std::istringstream text(read_file(counts));
        std::string writes_word;
        std::string renames_word;
        WriteCounts got;
        // The text must read like "writes 12 renames 3"; the words are checked so that numbers in
        // another order are not taken for totals.
        if (text >> writes_word >> got.writes >> renames_word >> got.renames &&
            writes_word == "writes" && renames_word == "renames") {
            run.counts = got;
        } else {
            ADD_FAILURE() << "unreadable write counts: " << read_file(counts);
        }
    }
#else
    (void)program;
    (void)args;
    (void)at;
    (void)options;
    (void)clock_ahead;
    ADD_FAILURE() << write_kill_unavailable();
#endif
    return run;
}

std::vector<std::uint64_t> kill_points(std::uint64_t total, std::uint64_t most) {
    constexpr std::uint64_t ends = 10;
    // With `most` at 20 or more, the unsigned subtractions below cannot wrap: `room` is at least
    // 0, and `inner` is positive because total > most.
    most = std::max(most, 2 * ends);
    std::vector<std::uint64_t> points;
    if (total <= most) {
        for (std::uint64_t n = 1; n <= total; ++n) {
            points.push_back(n);
        }
        return points;
    }
    for (std::uint64_t n = 1; n <= ends; ++n) {
        points.push_back(n);
    }
    // Between the two ends lie calls ends + 1 .. total - ends. No two
    // points lie further apart than the step, and a tenth of the run spans
    // at least total / 10 calls, so a step no longer than that leaves none
    // of them out; it is at least 2, as total > 20.
    const std::uint64_t inner = total - 2 * ends;
    const std::uint64_t room = most - 2 * ends;
    const std::uint64_t widest = total / 10;
    // The division rounds up, so that no more than `room` points fit. For 100 calls and most = 60,
    // k is 80 / 40 = 2 and the middle gets 12, 14 .. 90, 40 points. For 1000 calls and most = 20,
    // k is 100 and the middle gets 110, 210 .. 910, so 29 points in all.
    const std::uint64_t k = room == 0 ? widest : std::min(widest, (inner + room - 1) / room);
    for (std::uint64_t n = ends + k; n <= total - ends; n += k) {
        points.push_back(n);
    }
    for (std::uint64_t n = total - ends + 1; n <= total; ++n) {
        points.push_back(n);
    }
    return points;
}

} // namespace tavelark::test
