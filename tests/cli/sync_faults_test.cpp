// The sync command under faults, races and hostile input, through the built
// program on local hubs: failing and killed tools, kills at the sync's own
// writes, two syncs at once, a hub or settings file that is not what it
// should be, and texts that tools would take for options.

#include "cli/sync_fixtures.hpp"
#include "core/file_descriptor.hpp"
#include "core/history.hpp"
#include "core/interrupt.hpp"
#include "core/lock_bounds.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/accountless.hpp"
#include "support/process.hpp"
#include "support/sqlite_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/write_kill.hpp"
#include "sync/files.hpp"
#include "sync/history.hpp"
#include "sync/intent.hpp"
#include "sync/shims.hpp"
#include "sync/stores.hpp"
#include "telemetry/fixtures.hpp"
#include "telemetry/merge_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavelark::sync::test {
namespace {

namespace fs = std::filesystem;
using tavelark::test::PipedProcess;
using tavelark::test::ProcessResult;
using tavelark::test::read_file;
using tavelark::test::write_file;

// The refusal of a sync that meets the lock whose owner file holds `line`
// (stamped by a clock of today): when it becomes stale, 30 minutes on.
std::string held_by(const std::string& line) {
    const std::string trimmed = line.substr(0, line.find('\n'));
    const std::size_t from = trimmed.find(' ') + 1;
    const std::uint64_t stamp = std::stoull(trimmed.substr(from, trimmed.find(' ', from) - from));
    return "sync: another sync holds the hub (" + trimmed + "); it becomes stale at " +
           core::iso_utc(stamp + 1'800'000) + "\n";
}

// Waits, within `deadline`, until `check` holds.
bool within(const std::function<bool()>& check,
            std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void copy_tree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    if (fs::exists(from)) {
        fs::copy(from, to, fs::copy_options::recursive);
    }
}

// Two devices' careers in step once the second has synced, but for the
// telemetry sessions, which the first left out.
void expect_in_step_but_telemetry(const fs::path& here, const fs::path& there) {
    auto mine = symmetric_parts(here);
    auto theirs = symmetric_parts(there);
    mine.pop_back();
    theirs.pop_back();
    EXPECT_EQ(mine, theirs);
}

class SyncFaults : public ::testing::Test, public SyncWorld {
protected:
    fs::path a = dir / "a";
    fs::path b = dir / "b";
    fs::path a_start = dir / "a-start";
    fs::path hub_start = dir / "hub-start";

    std::vector<std::string> hub_arg() const { return {"--hub", hub.string()}; }

    // Bravo has published; alpha has not synced yet. Saved, so that every
    // run starts from here.
    void two_devices() {
        fill_alpha(a);
        fill_bravo(b);
        name_device(a, "alpha");
        name_device(b, "bravo");
        const ProcessResult r = sync(b, hub_arg());
        ASSERT_EQ(r.status, 0) << r.err;
        copy_tree(a, a_start);
        copy_tree(hub, hub_start);
    }

    void restart() {
        copy_tree(a_start, a);
        copy_tree(hub_start, hub);
    }

    // What alpha holds after a sync without faults from the start.
    std::vector<std::string> clean_parts() {
        restart();
        const ProcessResult r = sync(a, hub_arg(), {.tag = "clean"});
        EXPECT_EQ(r.status, 0) << r.err;
        return symmetric_parts(a);
    }

    // After a fault: the stores read, a lock left by the killed sync is
    // alpha's (and is then removed), and a sync without faults comes to the
    // same career as one that never failed.
    void expect_recovers(const std::vector<std::string>& clean) {
        expect_whole(a);
        if (fs::exists(hub / "lock")) {
            EXPECT_TRUE(read_file(hub / "lock" / "owner").starts_with("alpha "));
            fs::remove_all(hub / "lock");
        }
        const ProcessResult rerun = sync(a, hub_arg());
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(symmetric_parts(a), clean);
        EXPECT_FALSE(fs::exists(hub / "lock"));
    }

    std::optional<std::string> remembered_hub() const {
        return parse_config(read_file(a / "sync" / "device.json"))->hub;
    }
};

// A failure at each call of the hub's programs, `sh` and `rsync`, in three
// slices (every third call of the two together) that run side by side.
class SyncFaultsFailing : public SyncFaults, public ::testing::WithParamInterface<int> {};

TEST_P(SyncFaultsFailing, AFailingToolStopsTheSyncAndTheLockIsReleased) {
    two_devices();
    const std::vector<std::string> clean = clean_parts();
    const int sh_calls = shims.count("clean", "sh");
    const int rsync_calls = shims.count("clean", "rsync");
    // Take, list, list the files to pull, the pull of each of bravo's three
    // files, renew, the entry made and cleared, the telemetry copy, the track
    // list, renew, the snapshot, renew, mkdir models, release: each pull is
    // rsync started by `sh` in the hub folder it entered, each file sent is
    // written by the `sh` that entered its folder.
    ASSERT_EQ(sh_calls, 15);
    std::vector<int> transfers;
    int writes = 0;
    const auto sh_args = shims.calls("clean", "sh");
    for (std::size_t i = 0; i < sh_args.size(); ++i) {
        if (sh_args[i].at(1).find("exec rsync") != std::string::npos) {
            transfers.push_back(static_cast<int>(i) + 1);
        }
        writes += sh_args[i].at(1).find("hub_write '") != std::string::npos ? 1 : 0;
    }
    ASSERT_EQ(transfers.size(), 3U);
    ASSERT_EQ(writes, 3);
    // The three pulls: no model is intact here, so none goes up, and the hub
    // has none to come down.
    ASSERT_EQ(rsync_calls, 3);
    int index = 0;
    for (const std::string program : {"sh", "rsync"}) {
        const int calls = program == "sh" ? sh_calls : rsync_calls;
        for (int n = 1; n <= calls; ++n) {
            if (index++ % 3 != GetParam()) {
                continue;
            }
            SCOPED_TRACE(fmt::format("{} fails at call {}", program, n));
            restart();
            const ProcessResult r =
                sync(a, hub_arg(), {.faults = fmt::format("{}:fail@{}", program, n)});
            if (program == "sh" && n == calls) {
                // A release that fails leaves the lock and says so; the
                // sync's work is done, but it has not ended well.
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_TRUE(r.err.starts_with("sync: the hub lock was left in place (hub " +
                                              hub.string() + ": sh failed by the test at call "))
                    << r.err;
                EXPECT_NE(r.out.find("\nafter:  "), std::string::npos);
                EXPECT_EQ(remembered_hub(), hub.string());
                EXPECT_TRUE(read_file(hub / "lock" / "owner").starts_with("alpha "));
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                const bool transfer =
                    program == "rsync" || std::ranges::find(transfers, n) != transfers.end();
                const std::string want =
                    transfer ? "sync: rsync " : "sync: hub " + hub.string() + ": sh ";
                EXPECT_TRUE(r.err.starts_with(want)) << r.err;
                EXPECT_NE(r.err.find(fmt::format("failed by the test at call {}\n", n)),
                          std::string::npos)
                    << r.err;
                EXPECT_EQ(remembered_hub(), std::nullopt);
                EXPECT_FALSE(fs::exists(hub / "lock"));
            }
            expect_recovers(clean);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, SyncFaultsFailing, ::testing::Range(0, 3),
                         [](const ::testing::TestParamInfo<int>& slice) {
                             return fmt::format("Slice{}Of3", slice.param + 1);
                         });

// A kill at each call of one of the hub's programs: `sh` in three slices
// (every third call), `rsync` in one, side by side.
struct KilledAtHubSlice {
    std::string program;
    int slice = 0;
    int slices = 1;
};

void PrintTo(const KilledAtHubSlice& p, std::ostream* out) {
    *out << p.program << " calls " << p.slice + 1 << ", " << p.slice + 1 + p.slices << ", …";
}

class SyncFaultsKilledAtHub : public SyncFaults,
                              public ::testing::WithParamInterface<KilledAtHubSlice> {};

TEST_P(SyncFaultsKilledAtHub, AtAnyCallLeaveStoresThatARerunCompletes) {
    const auto& [program, slice, slices] = GetParam();
    two_devices();
    const std::vector<std::string> clean = clean_parts();
    const int calls = shims.count("clean", program);
    ASSERT_GT(calls, 0);
    for (int n = 1 + slice; n <= calls; n += slices) {
        SCOPED_TRACE(fmt::format("killed at {} call {}", program, n));
        restart();
        const ProcessResult r =
            sync(a, hub_arg(), {.faults = fmt::format("{}:kill@{}", program, n)});
        EXPECT_EQ(r.status, 128 + 9);
        EXPECT_EQ(r.out, "");
        // Killed before the take ran, it holds nothing.
        EXPECT_EQ(fs::exists(hub / "lock"), program == "rsync" || n > 1);
        expect_recovers(clean);
    }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, SyncFaultsKilledAtHub,
                         ::testing::Values(KilledAtHubSlice{"sh", 0, 3},
                                           KilledAtHubSlice{"sh", 1, 3},
                                           KilledAtHubSlice{"sh", 2, 3}, KilledAtHubSlice{"rsync"}),
                         [](const ::testing::TestParamInfo<KilledAtHubSlice>& named) {
                             const KilledAtHubSlice& p = named.param;
                             return p.program == "rsync"
                                        ? std::string("Rsync")
                                        : fmt::format("ShellSlice{}Of{}", p.slice + 1, p.slices);
                         });

// A kill at the chosen writes and renames of a sync, in eight slices (writes
// or renames, every fourth point each) that run side by side.
class SyncFaultsKilled : public SyncFaults, public ::testing::WithParamInterface<int> {};

TEST_P(SyncFaultsKilled, AtAnyWriteOrRenameLeaveStoresThatARerunCompletes) {
    if (const std::string why = tavelark::test::write_kill_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const bool at_rename = GetParam() / 4 == 1;
    const std::size_t first = static_cast<std::size_t>(GetParam() % 4);
    two_devices();
    const std::vector<std::string> clean = clean_parts();
    restart();
    const auto counted = tavelark::test::run_under_write_kill(
        TAVELARK_CLI_PATH, args(a, hub_arg()), {}, shims.options({.tag = "count"}, work));
    ASSERT_EQ(counted.process.status, 0) << counted.process.err;
    ASSERT_TRUE(counted.counts);
    const auto all = tavelark::test::kill_points(
        at_rename ? counted.counts->renames : counted.counts->writes, 24);
    ASSERT_GT(all.size(), 0U);
    std::size_t visited = 0;
    std::size_t chosen = 0;
    for (std::size_t i = first; i < all.size(); i += 4) {
        const std::uint64_t n = all[i];
        ++chosen;
        SCOPED_TRACE(fmt::format("killed at {} {}", at_rename ? "rename" : "write", n));
        restart();
        tavelark::test::KillAt at;
        (at_rename ? at.rename : at.write) = n;
        const auto run = tavelark::test::run_under_write_kill(
            TAVELARK_CLI_PATH, args(a, hub_arg()), at, shims.options({.tag = "k"}, work));
        shims.reset("k");
        EXPECT_TRUE(run.killed()) << run.process.err;
        visited += run.killed() ? 1 : 0;
        expect_recovers(clean);
    }
    EXPECT_EQ(visited, chosen);
}

INSTANTIATE_TEST_SUITE_P(Sweeps, SyncFaultsKilled, ::testing::Range(0, 8),
                         [](const ::testing::TestParamInfo<int>& slice) {
                             return fmt::format("{}{}", slice.param / 4 == 1 ? "Renames" : "Writes",
                                                slice.param % 4 + 1);
                         });

TEST_F(SyncFaults, AFileSizeLimitCutsNoStoreInHalf) {
    two_devices();
    const std::vector<std::string> clean = clean_parts();
    for (const int blocks : {1, 8, 40, 100}) {
        SCOPED_TRACE(blocks);
        restart();
        std::vector<std::string> all{"-c", fmt::format("ulimit -f {}; exec \"$0\" \"$@\"", blocks),
                                     TAVELARK_CLI_PATH};
        const std::vector<std::string> rest = args(a, hub_arg());
        all.insert(all.end(), rest.begin(), rest.end());
        const ProcessResult r =
            tavelark::test::run_process("/bin/sh", all, shims.options({.tag = "cut"}, work));
        shims.reset("cut");
        EXPECT_NE(r.status, 0);
        expect_recovers(clean);
    }
}

TEST_F(SyncFaults, ALockTakenOverStopsTheSyncBeforeItChangesTheHub) {
    two_devices();
    restart();
    // Call 3 of sh is the renewal before the publication.
    const ProcessResult r =
        sync(a, hub_arg(), {.faults = "sh:run@3", .command = "printf 'other 9\\n' > lock/owner"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "sync: the hub lock was taken over by another sync; stopped before changing "
                     "the hub\n");
    EXPECT_FALSE(fs::exists(hub / "devices" / "alpha"));
    EXPECT_EQ(read_file(hub / "lock" / "owner"), "other 9\n");
    EXPECT_EQ(remembered_hub(), std::nullopt);
    expect_whole(a);
}

TEST_F(SyncFaults, OneOfTwoSyncsOnAFreeHubHoldsIt) {
    name_device(a, "alpha");
    name_device(b, "bravo");
    Channel from_a(shims, "A");
    Channel from_b(shims, "B");
    // B's take waits until A holds the hub; A waits after its take.
    PipedProcess sync_b(TAVELARK_CLI_PATH, args(b, hub_arg()),
                        shims.options({.tag = "B", .faults = "sh:hold@1"}, work));
    PipedProcess sync_a(TAVELARK_CLI_PATH, args(a, hub_arg()),
                        shims.options({.tag = "A", .faults = "sh:hold@2"}, work));
    ASSERT_TRUE(from_a.wait_for("sh", 1));
    const std::string a_line = read_file(hub / "lock" / "owner");
    ASSERT_TRUE(a_line.starts_with("alpha "));
    from_b.open_gate();
    const ProcessResult refused = sync_b.wait();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, held_by(a_line));
    from_a.open_gate();
    const ProcessResult held = sync_a.wait();
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(shims.count("B", "sh"), 1);
    EXPECT_FALSE(fs::exists(hub / "devices" / "bravo"));
    EXPECT_FALSE(fs::exists(hub / "lock"));
}

// Both read one stale lock; A breaks it and takes the hub; B's break then
// finds the lock changed, and B reads A's line and refuses. The plain
// removal of a stale lock would let both hold the hub here.
TEST_F(SyncFaults, OfTwoBreakersOfAStaleLockOnlyOneHoldsTheHub) {
    name_device(a, "alpha");
    name_device(b, "bravo");
    write_file(hub / "lock" / "owner", "x 0\n");
    Channel from_a(shims, "A");
    Channel from_b(shims, "B");
    PipedProcess sync_a(TAVELARK_CLI_PATH, args(a, hub_arg()),
                        shims.options({.tag = "A", .faults = "sh:hold@2 sh:hold@4"}, work));
    PipedProcess sync_b(TAVELARK_CLI_PATH, args(b, hub_arg()),
                        shims.options({.tag = "B", .faults = "sh:hold@2"}, work));
    ASSERT_TRUE(from_a.wait_for("sh", 1));
    ASSERT_TRUE(from_b.wait_for("sh", 1));
    from_a.open_gate(); // A breaks and takes
    ASSERT_TRUE(from_a.wait_for("sh", 3));
    const std::string a_line = read_file(hub / "lock" / "owner");
    ASSERT_TRUE(a_line.starts_with("alpha "));
    from_b.open_gate(); // B breaks: changed; takes: A's
    const ProcessResult refused = sync_b.wait();
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "sync: breaking a stale lock (x 0)\n" + held_by(a_line));
    EXPECT_EQ(shims.count("B", "sh"), 3);
    EXPECT_EQ(read_file(hub / "lock" / "owner"), a_line);
    from_a.open_gate();
    const ProcessResult held = sync_a.wait();
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(held.err, "sync: breaking a stale lock (x 0)\n");
    EXPECT_FALSE(fs::exists(hub / "lock"));
}

// A sync interrupted while its rsync runs, by a signal sent to it alone (as
// `timeout`, a service manager or `kill` send it; Ctrl-C reaches it the
// same way, its children being in groups of their own): the rsync is
// stopped, the hub released, and the sync ends with 128 plus the signal.
// The next device's sync holds the hub at once.
TEST_F(SyncFaults, AnInterruptStopsTheRsyncAndReleasesTheHub) {
    two_devices();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(fmt::format("signal {}", signal));
        restart();
        const std::string tag = fmt::format("int{}", signal);
        const fs::path marker = dir / (tag + ".rsync");
        Channel channel(shims, tag);
        // The first rsync writes its own process id, then waits for a gate
        // that is never opened.
        PipedProcess run(TAVELARK_CLI_PATH, args(a, hub_arg()),
                         shims.options({.tag = tag,
                                        .faults = "rsync:run@1 rsync:hold@1",
                                        .command = fmt::format("echo $PPID > '{0}.t' && mv "
                                                               "'{0}.t' '{0}'",
                                                               marker.string())},
                                       work));
        ASSERT_TRUE(within([&] { return fs::exists(marker); }));
        ASSERT_TRUE(fs::exists(hub / "lock" / "owner")) << "the first rsync runs unlocked";
        const long rsync = std::stol(read_file(marker));
        ASSERT_EQ(::kill(run.pid(), signal), 0);
        const ProcessResult stopped = run.wait();
        EXPECT_EQ(stopped.status, 128 + signal) << stopped.err;
        EXPECT_TRUE(within([&] { return core::process_is_gone(rsync); }));
        EXPECT_FALSE(fs::exists(hub / "lock"));
        EXPECT_FALSE(fs::exists(hub / "devices" / "alpha" / "tracklist.csv"));

        const ProcessResult next = sync(b, hub_arg());
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err, "");
        fs::remove(marker);
    }
}

// An interrupt while a command on the hub lock runs (a take held at its
// first step, as on a slow share) says at once that the run waits for it
// and how long at most; every signal after it is answered, and none cuts
// the command: the take goes on to its end once let go, and the
// interrupt's release then frees the hub.
TEST_F(SyncFaults, AnInterruptDuringALockCommandSaysAtOnceThatItWaitsAndAnswersEverySignal) {
    two_devices();
    restart();
    const fs::path gate = dir / "take-gate";
    const fs::path held = dir / "take-held";
    const fs::path hook = dir / "step-hook";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    write_file(hook, fmt::format("#!/bin/sh\n"
                                 "if [ \"$1 $2\" = 'take start' ] && [ ! -e '{0}' ]; then\n"
                                 "  : >'{0}'\n"
                                 "  read -r _ <'{1}'\n"
                                 "fi\n",
                                 held.string(), gate.string()));
    fs::permissions(hook, fs::perms::owner_all);
    auto options = shims.options({.tag = "waits"}, work);
    options.env["TAVELARK_HUB_STEP_HOOK"] = hook.string();
    // Opens the gate; false when nothing waits there. Also on the way out of
    // a failed check: the held take runs whole and would wait for ever.
    const auto open_gate = [&] {
        const core::FileDescriptor writer(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return writer.is_open() && ::write(writer.get(), "go\n", 3) == 3;
    };
    const std::shared_ptr<void> let_go(nullptr, [&](void*) { (void)open_gate(); });
    PipedProcess run(TAVELARK_CLI_PATH, args(a, hub_arg()), options);
    ASSERT_TRUE(within([&] { return fs::exists(held); })) << run.kill_and_wait().err;

    const auto bound =
        std::chrono::ceil<std::chrono::seconds>(core::lock_bounds().run_wait).count();
    const std::string first =
        fmt::format("sync: interrupted while a command on the hub lock runs: waiting for it to "
                    "end, {} s at most; it is not cut, as a cut one "
                    "could leave the hub locked\n",
                    bound);
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    ASSERT_TRUE(run.read_until_err_holds(first)) << run.err();
    const std::string again = "sync: still waiting for the command on the hub lock, ";
    std::size_t answered = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(fmt::format("then signal {}", signal));
        ASSERT_EQ(::kill(run.pid(), signal), 0);
        ASSERT_TRUE(run.read_until_err_holds(again, ++answered)) << run.err();
    }
    // Still at its first step: nothing was cut.
    EXPECT_FALSE(fs::exists(hub / "lock"));
    ASSERT_TRUE(open_gate()) << "the take no longer waits at its step";
    const ProcessResult ended = run.wait();
    EXPECT_EQ(ended.status, 128 + SIGINT) << ended.err;
    const std::vector<std::string_view> lines = core::split_lines(ended.err);
    ASSERT_EQ(lines.size(), 4U) << ended.err;
    EXPECT_EQ(std::string(lines[0]) + "\n", first);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::string_view tail = " s at most; it is not cut";
        ASSERT_TRUE(line.starts_with(again) && line.ends_with(tail)) << line;
        const std::string seconds(
            line.substr(again.size(), line.size() - again.size() - tail.size()));
        ASSERT_FALSE(seconds.empty());
        ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << line;
        EXPECT_LE(std::stoll(seconds), bound) << line;
    }
    EXPECT_FALSE(fs::exists(hub / "lock"));
    EXPECT_FALSE(fs::exists(hub / "devices" / "alpha" / "snapshot.json"));
    const ProcessResult next = sync(b, hub_arg());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "");
}

// A sync interrupted while its scratch stands in the data folder (the copy
// of the telemetry store gathered for the hub, the working copy of another
// device's, with its journal files) takes it with it; killed outright at the
// same point it leaves it, and the next sync, a dry run too, removes it
// before anything else. Each point is a write of the sync's own, the interrupt sent from
// inside it, so that it falls exactly there.
TEST_F(SyncFaults, AnInterruptedSyncLeavesNoScratchInTheDataFolder) {
    if (const std::string why = tavelark::test::write_kill_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    fill_alpha(a);
    fill_bravo(b);
    name_device(a, "alpha");
    name_device(b, "bravo");
    // Stores of some size, so that their copies take many writes.
    for (const auto& [data, name] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
        auto store = tavelark::telemetry::test::open_store(data / "telemetry.db");
        for (int i = 0; i < 150; ++i) {
            tavelark::telemetry::test::add_session(
                store, {.uid = fmt::format("{}-{}", name, i), .events = 40, .ended = true});
        }
    }
    ASSERT_EQ(sync(b, hub_arg()).status, 0);
    copy_tree(a, a_start);
    copy_tree(hub, hub_start);
    const auto scratch = [&] {
        std::string found;
        for (const std::string name : {"publish", "work.db", "work.db-wal", "work.db-shm",
                                       "work.db-journal", "work-recoded.db"}) {
            if (fs::exists(fs::symlink_status(a / "sync" / name))) {
                found += name + " ";
            }
        }
        return found;
    };
    const auto counted = tavelark::test::run_under_write_kill(
        TAVELARK_CLI_PATH, args(a, hub_arg()), {}, shims.options({.tag = "count"}, work));
    ASSERT_EQ(counted.process.status, 0) << counted.process.err;
    ASSERT_TRUE(counted.counts);
    EXPECT_EQ(scratch(), "");
    // Eight points spread over the run: the copies take most of its writes.
    std::vector<std::uint64_t> points;
    for (std::uint64_t k = 1; k <= 8; ++k) {
        points.push_back(counted.counts->writes * k / 9);
    }
    const std::array<int, 3> signals = {SIGINT, SIGTERM, SIGHUP};
    std::size_t interrupted_runs = 0;
    std::set<std::string> seen;
    bool rerun_seen = false;
    for (const std::uint64_t n : points) {
        SCOPED_TRACE(fmt::format("at write {}", n));
        restart();
        const auto killed = tavelark::test::run_under_write_kill(
            TAVELARK_CLI_PATH, args(a, hub_arg()), {.write = n}, shims.options({.tag = "k"}, work));
        shims.reset("k");
        ASSERT_TRUE(killed.killed()) << killed.process.err;
        const std::string left = scratch();
        if (left.empty()) {
            continue;
        }
        seen.insert(left.starts_with("publish") ? "publish" : "work.db");
        if (!rerun_seen) {
            // The next sync clears what the killed one left, even one that
            // publishes and merges nothing.
            const ProcessResult next = sync(a, {"--hub", hub.string(), "--dry-run"});
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_EQ(scratch(), "");
            rerun_seen = true;
        }
        const int signal = signals.at(interrupted_runs++ % signals.size());
        SCOPED_TRACE(fmt::format("signal {}", signal));
        restart();
        const auto interrupted = tavelark::test::run_under_write_kill(
            TAVELARK_CLI_PATH, args(a, hub_arg()), {.write = n, .signal = signal},
            shims.options({.tag = "i"}, work));
        shims.reset("i");
        EXPECT_EQ(interrupted.process.status, 128 + signal) << interrupted.process.err;
        EXPECT_EQ(scratch(), "");
        EXPECT_FALSE(fs::exists(hub / "lock"));
    }
    // The points fell where each kind of scratch stands.
    EXPECT_TRUE(seen.contains("publish"));
    EXPECT_TRUE(seen.contains("work.db"));
}

TEST_F(SyncFaults, ARememberedHubThatIsAwayIsNotMadeAfresh) {
    name_device(a, "alpha");
    ASSERT_EQ(sync(a, hub_arg()).status, 0);
    for (const bool file : {false, true}) {
        for (const bool dry_run : {false, true}) {
            SCOPED_TRACE(fmt::format("file {} dry run {}", file, dry_run));
            fs::remove_all(hub);
            if (file) {
                write_file(hub, "a file");
            }
            const ProcessResult r = sync(a, dry_run ? std::vector<std::string>{"--dry-run"}
                                                    : std::vector<std::string>{});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "sync: the hub at " + hub.string() +
                                 " is not reachable — connect its drive first\n");
            EXPECT_EQ(fs::exists(hub), file);
            EXPECT_EQ(shims.count(last_tag, "sh") + shims.count(last_tag, "rsync"), 0);
        }
    }
    // Given again, it is made.
    fs::remove_all(hub);
    const ProcessResult given = sync(a, hub_arg());
    EXPECT_EQ(given.status, 0) << given.err;
    EXPECT_TRUE(fs::exists(hub / "devices" / "alpha" / "snapshot.json"));
}

TEST_F(SyncFaults, SettingsThatCannotBeReadNeverRenameTheDevice) {
    const fs::path config = a / "sync" / "device.json";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string err;
    };
    const Case cases[] = {
        {"a folder", [&] { fs::create_directories(config); }, "Is a directory (os error 21)"},
        {"a dangling link",
         [&] {
             fs::create_directories(config.parent_path());
             fs::create_symlink(dir / "nowhere", config);
         },
         "No such file or directory (os error 2)"},
        {"not UTF-8", [&] { write_file(config, "{\"device\": \"\xff\"}"); },
         "stream did not contain valid UTF-8"},
        {"not JSON", [&] { write_file(config, "{"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(a);
        c.make();
        const Tree before = tree(a);
        const ProcessResult r = sync(a, hub_arg(), {.hostname = "box"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("sync: " + config.string() + ": " + c.err)) << r.err;
        EXPECT_EQ(tree(a), before);
        EXPECT_EQ(shims.count(last_tag, "hostname"), 0);
        EXPECT_FALSE(fs::exists(hub));
    }
}

// A store of this device that cannot be read stops the sync before the hub
// is touched, whether or not another device has published: taken for
// empty, it would be published as a career without it, or merged over.
TEST_F(SyncFaults, AStoreThatCannotBeReadStopsTheSyncBeforeTheHubIsTouched) {
    two_devices();
    const fs::path empty_hub = dir / "empty-hub";
    fs::create_directories(empty_hub);
    struct Fault {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    const Fault faults[] = {
        {"one byte that is not UTF-8",
         [](const fs::path& store) { write_file(store, "{\"note\": \"caf\xe9\"}\n"); },
         "stream did not contain valid UTF-8"},
        {"a FIFO", [](const fs::path& store) { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); },
         "not a regular file"},
        {"a folder", [](const fs::path& store) { fs::create_directories(store / "inside"); },
         "Is a directory (os error 21)"},
    };
    // This device's telemetry store is left out alone: see below.
    for (const std::string name : {"history.jsonl", "scores.json", "players.json"}) {
        for (const Fault& fault : faults) {
            for (const fs::path& target : {hub, empty_hub}) {
                SCOPED_TRACE(fmt::format("{} as {}, hub {}", name, fault.name, target.string()));
                restart();
                const fs::path store = a / name;
                const std::string bytes = read_file(store);
                const Tree data_before = tree(a);
                const Tree hub_before = tree(target);
                fs::remove(store);
                fault.make(store);

                const ProcessResult r = sync(a, {"--hub", target.string()});
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, fmt::format("sync: {}: {}\n", store.string(), fault.reason));
                EXPECT_EQ(shims.count(last_tag, "sh") + shims.count(last_tag, "rsync"), 0);
                fs::remove_all(store);
                write_file(store, bytes);
                EXPECT_EQ(tree(a), data_before);
                EXPECT_EQ(tree(target), hub_before);
            }
        }
    }
}

// What stands at this device's telemetry store and its journal files: for
// each name there, its bytes, "folder" or another kind.
std::map<std::string, std::string> store_files(const fs::path& store) {
    std::map<std::string, std::string> out;
    for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path path = store.native() + suffix;
        const fs::file_type kind = fs::symlink_status(path).type();
        if (kind == fs::file_type::regular) {
            out[suffix] = read_file(path);
        } else if (kind == fs::file_type::directory) {
            out[suffix] = "folder";
        } else if (kind != fs::file_type::not_found) {
            out[suffix] = fmt::format("kind {}", static_cast<int>(kind));
        }
    }
    return out;
}

// This device's telemetry store that cannot be read, found so before the
// merge (a folder in place of its log, the store itself of the wrong kind,
// another program's database, bytes that are no database): the careers are
// merged and published as ever, and a first sync remembers its hub; the
// store is named, left as it was with its journal files, neither counted,
// merged into nor published, and the sync ends with status 1. The other
// device then sees this one's career.
TEST_F(SyncFaults, AStoreThatCannotBeReadBeforeTheMergeLeavesOnlyItsTelemetryOut) {
    two_devices();
    const fs::path store = a / "telemetry.db";
    const fs::path wal = store.native() + "-wal";
    struct Case {
        std::string name;
        std::function<void()> spoil;
        std::string reason;
    };
    const Case cases[] = {
        {"a folder in place of its log", [&] { fs::create_directories(wal / "inside"); },
         fmt::format("{} is not a regular file", wal.string())},
        {"a folder in place of the store",
         [&] {
             fs::remove(store);
             fs::create_directories(store / "inside");
         },
         "Is a directory (os error 21)"},
        {"a FIFO in place of the store",
         [&] {
             fs::remove(store);
             ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
         },
         "not a regular file"},
        // Published, it would hand another program's data to every device.
        {"another program's database",
         [&] {
             fs::remove(store);
             auto connection = tavelark::telemetry::test::raw(store);
             tavelark::telemetry::test::exec(
                 connection, "CREATE TABLE secrets (k, v); INSERT INTO secrets VALUES ('api', "
                             "'hunter2')");
         },
         "not a telemetry store: it holds the table `secrets`"},
        {"bytes that are no database", [&] { write_file(store, std::string(4096, 'x')); },
         "file is not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        fs::remove_all(hub / "devices" / "alpha");
        c.spoil();
        const auto files = store_files(store);
        const ProcessResult r = sync(a, hub_arg());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fmt::format("sync: {}: {}\nsync: this device's telemetry is left out: "
                                     "neither merged nor published\n",
                                     store.string(), c.reason));
        EXPECT_NE(r.out.find("\n  telemetry: left out: this device's store cannot be read\n"),
                  std::string::npos)
            << r.out;
        // Nothing counted is said to be nothing.
        const std::string unread = "telemetry store unreadable (sessions and events not counted)";
        EXPECT_NE(r.out.find("\nbefore: "), std::string::npos) << r.out;
        for (const std::string_view line : core::split_lines(r.out)) {
            if (line.starts_with("before: ") || line.starts_with("after:  ")) {
                EXPECT_NE(line.find(unread), std::string_view::npos) << line;
                EXPECT_EQ(line.find("sessions"), line.find(unread) + unread.find("sessions"))
                    << line;
            }
        }
        EXPECT_EQ(store_files(store), files);
        EXPECT_FALSE(fs::exists(a / "sync" / "publish"));
        EXPECT_FALSE(fs::exists(a / "sync" / "work.db"));
        // Bravo's run reached this device's history, and the hub is
        // remembered.
        EXPECT_NE(read_file(a / "history.jsonl").find(R"("title":"b")"), std::string::npos);
        EXPECT_EQ(remembered_hub(), hub.string());
        EXPECT_TRUE(fs::exists(hub / "devices" / "alpha" / "snapshot.json"));
        EXPECT_FALSE(fs::exists(hub / "devices" / "alpha" / "telemetry.db"));
        EXPECT_FALSE(fs::exists(hub / "lock"));
        const ProcessResult other = sync(b, hub_arg());
        EXPECT_EQ(other.status, 0) << other.err;
        // The careers compared, with a store in place that reads.
        for (const auto& [suffix, bytes] : files) {
            fs::remove_all(store.native() + suffix);
        }
        fs::copy_file(a_start / "telemetry.db", store);
        expect_in_step_but_telemetry(a, b);
    }
}

// This device's telemetry store, or its log, that the syncing user cannot
// read (run as a user without an account here, every other file theirs):
// only the telemetry is left out, the store named and left as it was.
TEST_F(SyncFaults, AStoreThisUserCannotReadLeavesOnlyItsTelemetryOut) {
    if (const std::string why = tavelark::test::accountless_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (const std::string why = tavelark::test::accountless_cannot_start(TAVELARK_CLI_PATH);
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    two_devices();
    const fs::path store = a / "telemetry.db";
    const fs::path wal = store.native() + "-wal";
    // The store with its log as a writer leaves them while it runs.
    const fs::path held = dir / "held";
    fs::create_directories(held);
    {
        auto connection = tavelark::telemetry::test::raw(a_start / "telemetry.db");
        tavelark::telemetry::test::exec(connection, "PRAGMA journal_mode = WAL; PRAGMA "
                                                    "wal_autocheckpoint = 0; UPDATE "
                                                    "gameplay_session SET title = title");
        for (const std::string suffix : {"", "-wal", "-shm"}) {
            fs::copy_file(a_start / ("telemetry.db" + suffix), held / ("telemetry.db" + suffix));
        }
    }
    for (const std::string suffix : {"", "-wal", "-shm"}) {
        fs::remove(a_start / ("telemetry.db" + suffix));
        fs::copy_file(held / ("telemetry.db" + suffix), a_start / ("telemetry.db" + suffix));
    }
    ASSERT_TRUE(fs::exists(a_start / "telemetry.db-wal"));
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const auto give = [](const fs::path& root) {
        tavelark::test::give_to_accountless(root);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), tavelark::test::accountless_uid,
                               tavelark::test::accountless_uid),
                      0)
                << entry.path();
        }
    };
    give(work);
    give(shims.state().parent_path());
    struct Case {
        std::string name;
        fs::path unreadable;
        std::string reason;
    };
    const Case cases[] = {
        {"the store", store, "Permission denied (os error 13)"},
        {"its log", wal, "disk I/O error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        fs::remove_all(hub / "devices" / "alpha");
        give(a);
        give(hub);
        ASSERT_EQ(::lchown(c.unreadable.c_str(), 0, 0), 0);
        fs::permissions(c.unreadable, fs::perms::owner_read | fs::perms::owner_write);
        const auto files = store_files(store);
        const ProcessResult r = tavelark::test::run_as_accountless(
            TAVELARK_CLI_PATH, args(a, hub_arg()), shims.options({.tag = c.name}, work));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fmt::format("sync: {}: {}\nsync: this device's telemetry is left out: "
                                     "neither merged nor published\n",
                                     store.string(), c.reason));
        EXPECT_NE(r.out.find("\n  telemetry: left out: this device's store cannot be read\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("telemetry store unreadable (sessions and events not counted)"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(store_files(store), files);
        EXPECT_NE(read_file(a / "history.jsonl").find(R"("title":"b")"), std::string::npos);
        EXPECT_EQ(remembered_hub(), hub.string());
        EXPECT_TRUE(fs::exists(hub / "devices" / "alpha" / "snapshot.json"));
        EXPECT_FALSE(fs::exists(hub / "devices" / "alpha" / "telemetry.db"));
        EXPECT_FALSE(fs::exists(hub / "lock"));
    }
}

// This device's store of ours holding what acts inside a write: the careers
// are merged and published as ever, the store is neither written nor
// published, and the sync names it and ends with status 1; the other
// device then sees this one's career.
TEST_F(SyncFaults, AStoreOursToReadButNotToWriteLeavesOnlyItsTelemetryOut) {
    two_devices();
    struct Case {
        std::string name;
        std::string sql;
        std::string why;
    };
    const Case cases[] = {
        {"a trigger", "CREATE TRIGGER my_t AFTER INSERT ON gameplay_session BEGIN SELECT 1; END",
         "it holds the trigger `my_t`, which would run inside this write; drop it"},
        {"a unique index", "CREATE UNIQUE INDEX my_u ON gameplay_session(uid, title)",
         "it holds the unique index `my_u`, which would make this write drop or replace rows; "
         "drop it"},
        {"a foreign key that deletes",
         "ALTER TABLE session_note ADD COLUMN about REFERENCES gameplay_session ON DELETE "
         "CASCADE",
         "its table `session_note` has the foreign key (about) to `gameplay_session` "
         "(session_id) ON DELETE CASCADE, which would change or delete rows inside this write; "
         "remove it"},
        // SQLite takes 'c3' for the name c3 there.
        {"a CHECK on a column named in single quotes",
         "ALTER TABLE gameplay_session ADD COLUMN 'c3' INTEGER CHECK (uid <> 'there-1')",
         "its column `gameplay_session`.`c3` has a CHECK constraint, which would refuse rows "
         "inside this write; remove it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        fs::remove_all(hub / "devices" / "alpha");
        {
            auto connection = tavelark::telemetry::test::raw(a / "telemetry.db");
            tavelark::telemetry::test::exec(connection, c.sql);
        }
        const std::size_t store = std::hash<std::string>{}(read_file(a / "telemetry.db"));
        const ProcessResult r = sync(a, hub_arg());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fmt::format("sync: cannot write the telemetry store `{}`: {} to sync it "
                                     "here\nsync: this device's telemetry is left out: neither "
                                     "merged nor published\n",
                                     (a / "telemetry.db").string(), c.why));
        EXPECT_NE(r.out.find("telemetry: left out: this device's store cannot be written"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(std::hash<std::string>{}(read_file(a / "telemetry.db")), store);
        EXPECT_TRUE(fs::exists(hub / "devices" / "alpha" / "snapshot.json"));
        EXPECT_FALSE(fs::exists(hub / "devices" / "alpha" / "telemetry.db"));
        const ProcessResult other = sync(b, hub_arg());
        EXPECT_EQ(other.status, 0) << other.err;
        expect_in_step_but_telemetry(a, b);
    }
}

// This device's store failing inside the telemetry step of the sync, in
// ways no look at its schema foresees: the careers are merged and published
// all the same, the store is named and left as it was, neither merged into
// nor published, and the sync ends with status 1; the other device then
// sees this one's career.
TEST_F(SyncFaults, AStoreFailingInsideTheMergeLeavesOnlyItsTelemetryOut) {
    two_devices();
    const fs::path store = a / "telemetry.db";
    struct Case {
        std::string name;
        // Run on the store before the sync; what it returns is held until
        // the sync has ended.
        std::function<std::shared_ptr<void>()> spoil;
        std::string why;
    };
    const Case cases[] = {
        // The index's condition overflows for the other device's player, and
        // for this device's sessions once renumbered to it: any write of
        // such a row fails inside the transaction.
        {"an index whose condition fails on the rows merged",
         [&] {
             auto connection = tavelark::telemetry::test::raw(store);
             tavelark::telemetry::test::exec(connection,
                                             "CREATE INDEX my_i ON gameplay_session(uid) WHERE "
                                             "abs(player_id - 9 - 9223372036854775807 - 1) > 0");
             return std::shared_ptr<void>();
         },
         "integer overflow"},
        {"a store another writer holds past the busy time-out",
         [&] {
             auto lock = std::make_shared<tavelark::test::SqliteWriteLock>(store);
             EXPECT_TRUE(lock->held()) << lock->tool_errors();
             return std::shared_ptr<void>(lock);
         },
         "database is locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        fs::remove_all(hub / "devices" / "alpha");
        ProcessResult r;
        std::size_t bytes = 0;
        std::map<std::string, tavelark::telemetry::test::Seen> sessions;
        {
            // In the rollback journal, as another program may leave it: the
            // failed merge does not switch it either.
            auto connection = tavelark::telemetry::test::raw(store);
            tavelark::telemetry::test::exec(connection, "PRAGMA journal_mode = DELETE");
        }
        {
            const auto held = c.spoil();
            bytes = std::hash<std::string>{}(read_file(store));
            sessions = tavelark::telemetry::test::seen_by_uid(store);
            r = sync(a, hub_arg());
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fmt::format("sync: {}: {}\nsync: this device's telemetry is left out: "
                                     "neither merged nor published\n",
                                     store.string(), c.why));
        EXPECT_NE(r.out.find("\n  telemetry: left out: this device's store failed in this "
                             "sync\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(std::hash<std::string>{}(read_file(store)), bytes);
        EXPECT_EQ(tavelark::telemetry::test::query(store, "PRAGMA journal_mode"), "delete");
        EXPECT_EQ(tavelark::telemetry::test::seen_by_uid(store), sessions);
        EXPECT_FALSE(fs::exists(a / "sync" / "merge-intent.json"));
        EXPECT_FALSE(fs::exists(a / "sync" / "work.db"));
        // Bravo's run reached this device's history.
        EXPECT_NE(read_file(a / "history.jsonl").find(R"("title":"b")"), std::string::npos);
        EXPECT_TRUE(fs::exists(hub / "devices" / "alpha" / "snapshot.json"));
        EXPECT_FALSE(fs::exists(hub / "devices" / "alpha" / "telemetry.db"));
        expect_whole(a);
        const ProcessResult other = sync(b, hub_arg());
        EXPECT_EQ(other.status, 0) << other.err;
        expect_in_step_but_telemetry(a, b);
    }
}

// A store in another text encoding than the other device's: each merges
// the other's copy, written anew in its own store's encoding, and both come
// to one career, sessions included, each text whole with the zero bytes it
// holds.
TEST_F(SyncFaults, StoresOfTwoTextEncodingsMergeBothWays) {
    fs::create_directories(a);
    {
        auto connection = tavelark::telemetry::test::raw(a / "telemetry.db");
        tavelark::telemetry::test::exec(
            connection, "PRAGMA encoding = 'UTF-16le'; CREATE TABLE x (k); DROP TABLE x");
    }
    two_devices();
    const auto encoding = [](const fs::path& store) {
        auto connection = tavelark::telemetry::test::raw(store);
        auto query = connection.prepare("PRAGMA encoding");
        return query && query->step().value_or(false) ? query->text(0).value_or("") : std::string();
    };
    ASSERT_EQ(encoding(a / "telemetry.db"), "UTF-16le");
    ASSERT_EQ(encoding(b / "telemetry.db"), "UTF-8");
    // A title with a zero byte inside on each side, bravo's published anew.
    const std::string here_title("t\xc3\xabxt\0tail", 10);
    const std::string there_title("\xc3\xbc\0\0end\0", 8);
    for (const auto& [store, sql] :
         {std::pair{a / "telemetry.db", "UPDATE gameplay_session SET title = 't\xc3\xabxt' || "
                                        "char(0) || 'tail' WHERE uid = 'here-1'"},
          std::pair{b / "telemetry.db", "UPDATE gameplay_session SET title = '\xc3\xbc' || "
                                        "char(0, 0) || 'end' || char(0) WHERE uid = 'there-1'"}}) {
        auto connection = tavelark::telemetry::test::raw(store);
        tavelark::telemetry::test::exec(connection, sql);
    }
    ASSERT_EQ(sync(b, hub_arg()).status, 0);
    for (const fs::path& device : {a, b, a}) {
        SCOPED_TRACE(device.string());
        const ProcessResult r = sync(device, hub_arg());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(symmetric_parts(a), symmetric_parts(b));
    EXPECT_EQ(tavelark::telemetry::test::seen_by_uid(b / "telemetry.db").size(), 3U);
    EXPECT_EQ(encoding(a / "telemetry.db"), "UTF-16le");
    for (const fs::path& device : {a, b}) {
        SCOPED_TRACE(device.string());
        for (const auto& [uid, title] :
             {std::pair{"here-1", here_title}, std::pair{"there-1", there_title}}) {
            EXPECT_EQ(tavelark::telemetry::test::query(
                          device / "telemetry.db",
                          fmt::format("SELECT title FROM gameplay_session WHERE uid = '{}'", uid)),
                      title)
                << uid;
        }
    }
    EXPECT_FALSE(fs::exists(a / "sync" / "work.db"));
    EXPECT_FALSE(fs::exists(a / "sync" / "work-recoded.db"));
    expect_whole(a);
    expect_whole(b);
}

// Files within their byte limits that hold millions of small values: a
// store (alone, or with the others), a history of one-number lines and a
// merge record left behind. Parsed,
// each would take gigabytes; they are counted, refused before anything is
// written, and never built.
TEST_F(SyncFaults, StoresAndARecordOfMillionsOfSmallValuesAreRefusedUnparsed) {
    two_devices();
    const auto zeros = [](std::size_t count) {
        std::string text = "[0";
        text.reserve(2 * count + 2);
        for (std::size_t i = 1; i < count; ++i) {
            text += ",0";
        }
        return text + "]";
    };
    const auto padded = [&](std::string_view document, std::size_t count) {
        return fmt::format(R"({{"padding": {}, {})", zeros(count), document.substr(1));
    };
    struct Case {
        std::string file;
        std::function<std::string()> bytes;
        std::string reason;
    };
    const std::string together = fmt::format(
        "this device's stores hold more than {} values with this one, more than a snapshot "
        "carries",
        stores_max_values);
    const Case cases[] = {
        {"scores.json", [&] { return padded(read_file(a / "scores.json"), 3 * stores_max_values); },
         together},
        // Each within the bound, the two together past it.
        {"ratings.json",
         [&] {
             write_file(a / "players.json",
                        padded(read_file(a / "players.json"), stores_max_values / 2 + 10));
             return padded(read_file(a / "ratings.json"), stores_max_values / 2 + 10);
         },
         together},
        {"history.jsonl",
         [] {
             std::string lines;
             for (std::uint64_t i = 0; i <= history::max_lines; ++i) {
                 lines += "0\n";
             }
             return lines;
         },
         fmt::format("holds more than {} lines, more than any career", history::max_lines)},
        {"sync/merge-intent.json",
         [&] {
             std::string pairs = "[0,0]";
             for (std::uint64_t i = 1; i < 2 * intent::record_max_values / 3; ++i) {
                 pairs += ",[0,0]";
             }
             return R"({"assign": [)" + pairs + R"(], "replace": []})";
         },
         fmt::format("holds more than {} values: no merge writes a record this large — move it "
                     "out of the data folder and sync again",
                     intent::record_max_values)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        restart();
        const Tree hub_before = tree(hub);
        write_file(a / c.file, c.bytes());
        const Tree data_before = tree(a);

        const ProcessResult r = sync(a, hub_arg());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fmt::format("sync: {}: {}\n", (a / c.file).string(), c.reason));
        EXPECT_EQ(tree(a), data_before);
        EXPECT_EQ(tree(hub), hub_before);
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(r.max_rss_kib, 500L * 1024) << "peak resident memory in KiB";
#endif
    }
}

TEST_F(SyncFaults, HostileHubContentsAreRefusedOrMergedWithoutHarm) {
    fill_alpha(a);
    name_device(a, "alpha");
    const fs::path evil = hub / "devices" / "evil";
    const std::string pulled = (a / "sync" / "remote" / "evil").string();
    struct Case {
        std::string name;
        std::function<void()> make;
        int status;
        std::string err; ///< the start of standard error
    };
    const auto snapshot = [&](const std::string& text) {
        write_file(evil / "snapshot.json", text);
    };
    const auto store = [&](const std::string& sql) {
        snapshot(R"({"format": 1})");
        {
            auto made = tavelark::telemetry::test::open_store(evil / "telemetry.db");
            tavelark::telemetry::test::add_session(made, {.uid = "evil-1", .events = 2});
        }
        auto connection = tavelark::telemetry::test::raw(evil / "telemetry.db");
        tavelark::telemetry::test::exec(connection, sql);
    };
    const Case cases[] = {
        {"format 2", [&] { snapshot(R"({"format": 2})"); }, 1,
         "sync: " + pulled +
             ": snapshot format Some(Number(2)), this build knows 1 — update this "
             "device\n"},
        {"format 1.0", [&] { snapshot(R"({"format": 1.0})"); }, 1,
         "sync: " + pulled + ": snapshot format Some("},
        // Merging the rest without its roster would pass for a whole merge.
        {"players not a roster", [&] { snapshot(R"({"format": 1, "players": [1, "x"]})"); }, 1,
         "sync: " + pulled + ": players: invalid type: integer `1`, expected a sequence"},
        {"history lines not JSON",
         [&] { snapshot(R"({"format": 1, "history": "not json\n{\"x\": \u001b}\n"})"); }, 0, ""},
        {"a title with an escape sequence",
         [&] {
             snapshot(R"({"format": 1, "players": {"players": [{"id": 1, "name": "E\u001b[2J",)"
                      R"( "created_ms": 1, "colour": 0}], "next_id": 2}})");
         },
         0, ""},
        {"text in an integer column",
         [&] { store("UPDATE gameplay_session SET started_ms = 'soon'"); }, 0, ""},
        {"sessions in a view",
         [&] {
             snapshot(R"({"format": 1})");
             auto connection = tavelark::telemetry::test::raw(evil / "telemetry.db");
             tavelark::telemetry::test::exec(
                 connection, "CREATE VIEW gameplay_session AS SELECT 1 AS session_id");
         },
         1,
         "sync: " + pulled +
             "/telemetry.db: not a usable telemetry copy: `gameplay_session` is not a table\n"},
        {"a stale owner line of bytes that are not UTF-8 and a zero byte",
         [&] { write_file(hub / "lock" / "owner", std::string("x\xFF\0 0\n", 6)); }, 0,
         "sync: breaking a stale lock (x\xEF\xBF\xBD\\u{0} 0)\n"},
        {"an owner line with an escape sequence",
         [&] { write_file(hub / "lock" / "owner", "x\x1b[2J 99999999999999\n"); }, 1,
         "sync: another sync holds the hub (x\\u{1b}[2J 99999999999999); it becomes stale at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(hub);
        fs::remove_all(a / "sync" / "remote");
        c.make();
        const ProcessResult r = sync(a, hub_arg());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
        // The history merge keeps lines it cannot read, the other device's
        // too; this device's own line stays.
        expect_whole(a, false);
        EXPECT_TRUE(read_file(a / "history.jsonl").starts_with("{"))
            << read_file(a / "history.jsonl");
        EXPECT_EQ(tavelark::telemetry::test::seen_by_uid(a / "telemetry.db").size(), 2U);
        if (c.name == "text in an integer column") {
            EXPECT_NE(r.out.find("\n  telemetry: 0 inserted, 0 replaced, 0 events\n  telemetry: 1 "
                                 "session(s) left out (unreadable values or a repeated uid)\n"),
                      std::string::npos)
                << r.out;
        }
    }
}

TEST_F(SyncFaults, TextsThatToolsWouldReadAsOptionsAreRefusedBeforeAnyTool) {
    const std::string proxy = "-oProxyCommand=touch pwned:x";
    for (const std::string& hub_text : {proxy, std::string("--log-file=x")}) {
        for (const bool remembered : {false, true}) {
            SCOPED_TRACE(hub_text + (remembered ? " remembered" : " given"));
            fs::remove_all(work);
            fs::create_directories(work);
            const fs::path data = work / "data";
            if (remembered) {
                write_file(data / "sync" / "device.json",
                           fmt::format(R"({{"device": "alpha", "hub": "{}"}})", hub_text));
            }
            const Tree before = tree(data);
            const ProcessResult r =
                sync(data, remembered ? std::vector<std::string>{}
                                      : std::vector<std::string>{"--hub=" + hub_text});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "sync: refusing the hub " + hub_text + ": it begins with \"-\"\n");
            for (const char* program : {"sh", "ssh", "rsync"}) {
                EXPECT_EQ(shims.count(last_tag, program), 0) << program;
            }
            // The data folder the sync took, as it was: a hub typed is
            // refused before a first run's settings are written.
            Tree want;
            for (const auto& [path, bytes] : before) {
                want["data/" + path] = bytes;
            }
            want["data"] = "/";
            EXPECT_EQ(tree(work), want);
            EXPECT_FALSE(fs::exists(dir / "pwned"));
        }
    }
    const ProcessResult apart = sync(work / "data", {"--hub", "--log-file=x"});
    EXPECT_EQ(apart.status, 2);

    fs::remove_all(work);
    fs::create_directories(work);
    write_file(work / "data" / "sync" / "device.json", R"({"device": "../x", "hub": null})");
    const ProcessResult climbing = sync(work / "data", hub_arg());
    EXPECT_EQ(climbing.status, 1);
    EXPECT_EQ(climbing.err, "sync: " + (work / "data" / "sync" / "device.json").string() +
                                ": the device name \"../x\" is not usable\n");
    EXPECT_EQ(tree(work).size(), 3U); // data, data/sync, data/sync/device.json
    EXPECT_FALSE(fs::exists(hub));
}

// A local hub over the data folder's stores would have this sync and every
// other device's write the sync state, the model store or the session logs:
// refused, typed or remembered, with status 2 as every output there is,
// before anything is written here or on the hub, however the hub is
// spelled. So is a hub whose own folders hold the data folder. A hub
// beside the data folder syncs.
TEST_F(SyncFaults, AHubInsideTheDataFolderIsRefusedBeforeAnythingIsWritten) {
    fill_alpha(a);
    name_device(a, "alpha");
    ASSERT_EQ(sync(a, hub_arg()).status, 0);
    fs::create_directories(a / "telemetry");
    fs::create_directory_symlink(a / "sync", dir / "link to the sync state");
    // Everything in the test's folder but the shims' own records.
    const auto everything = [&] {
        Tree all = tree(dir.path());
        std::erase_if(all, [](const auto& entry) { return entry.first.starts_with("shims"); });
        return all;
    };
    const std::string models = "its folder \"models\" is inside the model store of the data folder";
    struct Case {
        std::string name;
        fs::path hub;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"the data folder itself", a, models},
        {"the sync's own staging folder", a / "sync" / "publish",
         "it is inside the sync state of the data folder"},
        {"the model store", a / "models", "it is inside the model store of the data folder"},
        {"the session logs", a / "telemetry", "it is inside the session logs of the data folder"},
        {"a link to the sync state", dir / "link to the sync state",
         "it is inside the sync state of the data folder"},
        {"a \"..\" spelling", a / "models" / ".." / "sync" / "publish",
         "it is inside the sync state of the data folder"},
        {"a \"..\" past a folder not made yet", a / "new" / ".." / "models",
         "it is inside the model store of the data folder"},
        {"a folder not made yet under the sync state", a / "sync" / "new" / "hub",
         "it is inside the sync state of the data folder"},
        {"the data folder through its parent", dir / "x" / ".." / "a", models},
    };
    const std::string settings = read_file(a / "sync" / "device.json");
    for (const Case& c : cases) {
        for (const bool remembered : {false, true}) {
            SCOPED_TRACE(c.name + (remembered ? ", remembered" : ", typed"));
            write_file(a / "sync" / "device.json",
                       remembered
                           ? fmt::format(R"({{"device": "alpha", "hub": "{}"}})", c.hub.string())
                           : settings);
            const Tree before = everything();
            const ProcessResult r =
                sync(a, remembered ? std::vector<std::string>{}
                                   : std::vector<std::string>{"--hub", c.hub.string()});
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, fmt::format("sync: refusing the hub {}: {}\n", c.hub.string(), c.why));
            EXPECT_EQ(shims.count(last_tag, "sh") + shims.count(last_tag, "rsync"), 0);
            EXPECT_EQ(everything(), before);
        }
    }
    write_file(a / "sync" / "device.json", settings);

    // The hub's folders are emptied, mirrored and removed: one that is or
    // holds the data folder would take it along.
    for (const std::string folder : {"devices", "lock", "models"}) {
        for (const bool deeper : {true, false}) {
            SCOPED_TRACE(folder + (deeper ? ", holding it" : ", itself"));
            const fs::path around = dir / fmt::format("around {} {}", folder, deeper);
            const fs::path data = deeper ? around / folder / "d" : around / folder;
            fs::create_directories(data.parent_path());
            copy_tree(a, data);
            const Tree before = everything();
            const ProcessResult r = sync(data, {"--hub", around.string()});
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.err, fmt::format("sync: refusing the hub {}: its folder \"{}\" {} the data "
                                         "folder\n",
                                         around.string(), folder, deeper ? "holds" : "is"));
            EXPECT_EQ(everything(), before);
        }
    }

    // Beside the data folder, even in the folder that holds it, a hub is
    // made and synced.
    const ProcessResult beside = sync(a, {"--hub", (dir / "hub beside").string()});
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_TRUE(fs::exists(dir / "hub beside" / "devices" / "alpha" / "snapshot.json"));
    EXPECT_TRUE(fs::is_regular_file(a / "sync" / "device.json"));
}

// A data folder, a device and a hub folder all named like options: no tool
// gets an argument beginning with "-" but the program's own options.
TEST_F(SyncFaults, NoToolIsGivenAnOptionFromANameOrPath) {
    write_file(work / "-d" / "sync" / "device.json", R"({"device": "-n", "hub": null})");
    write_file(work / "-e" / "sync" / "device.json", R"({"device": "-m", "hub": null})");
    ASSERT_EQ(sync("-e", {"--hub=./-h"}).status, 0);
    const ProcessResult r = sync("-d", {"--hub=./-h"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nfrom -m:\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(work / "-h" / "devices" / "-n" / "snapshot.json"));
    const std::set<std::string> own = {"-rt",
                                       "-e",
                                       "--delete",
                                       "--delete-excluded",
                                       "--exclude=snapshot.json",
                                       "--exclude=/*/*",
                                       "--exclude=/*/*/",
                                       "--include=/*/snapshot.json",
                                       "--include=/*/telemetry.db",
                                       "--include=/*/tracklist.csv",
                                       "--include=/snapshot.json",
                                       "--include=/telemetry.db",
                                       "--include=/tracklist.csv",
                                       "--exclude=*",
                                       "--list-only",
                                       "--ignore-existing",
                                       "--ignore-missing-args",
                                       "--no-recursive",
                                       "-c",
                                       "-x",
                                       "-s",
                                       "--relative",
                                       "--sparse"};
    for (const char* program : {"sh", "rsync", "pgrep", "hostname"}) {
        for (const auto& call : shims.calls(last_tag, program)) {
            for (const std::string& arg : call) {
                // The pull's list of device names is the value of its own
                // option, never an argument of its own.
                constexpr std::string_view list_option = "--files-from=";
                // Sizes are the program's own numbers.
                const bool size_bound =
                    arg.starts_with("--max-size=") || arg.starts_with("--min-size=");
                if (arg.starts_with(list_option)) {
                    EXPECT_FALSE(arg.substr(list_option.size()).starts_with('-'))
                        << program << " got " << arg;
                } else if (arg.starts_with('-') && !size_bound) {
                    EXPECT_TRUE(own.contains(arg)) << program << " got " << arg;
                }
            }
        }
    }
}

} // namespace
} // namespace tavelark::sync::test
