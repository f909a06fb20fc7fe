// The sync command against a real SSH server started by the test on a
// loopback address of its own, and against the real `pgrep`. Each test has
// its own hub, server and folders, so they run side by side; the one with a
// process named like the game runs alone (tests/cli/CMakeLists.txt): every
// sync on the machine that asks the real `pgrep` would see it.

#include "cli/sync_fixtures.hpp"
#include "core/file_descriptor.hpp"
#include "core/hash.hpp"
#include "core/history.hpp"
#include "core/interrupt.hpp"
#include "core/lock_bounds.hpp"
#include "core/text.hpp"
#include "support/accountless.hpp"
#include "support/process.hpp"
#include "support/small_disk.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"
#include "sync/files.hpp"
#include "sync/hub.hpp"
#include "sync/lock.hpp"
#include "sync/published.hpp"
#include "sync/shims.hpp"
#include "telemetry/fixtures.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::sync::test {
namespace {

namespace fs = std::filesystem;
using tavelark::test::PipedProcess;
using tavelark::test::ProcessResult;
using tavelark::test::read_file;
using tavelark::test::write_file;

// Folders the tests make in the SSH user's home start with this; the
// cleanup test of the build removes any that a failed test left.
constexpr const char* home_prefix = "tavelark-sync-test-";

// An address of 127.0.0.0/8 (all of it this machine's) that no other live
// process picks: made of this process's id. Servers of tests that run side by
// side never meet on it, and once one of them is stopped, nothing of another
// test's comes to listen where its clients still connect.
in_addr_t own_loopback_address() {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    // Process ids stay below 2^22.
    return (127U << 24U) | ((64U + ((pid >> 16U) & 63U)) << 16U) | (pid & 0xffffU);
}

std::string address_text(in_addr_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24U, (address >> 16U) & 255U,
                       (address >> 8U) & 255U, address & 255U);
}

// A port free on `address` just now; the server that binds it later may yet
// find it taken (Sshd::start tries another).
int free_port(in_addr_t host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = 0;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

fs::path ssh_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? fs::path(entry->pw_dir) : fs::path("/");
}

std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
    const ProcessResult r = tavelark::test::run_process(program, args);
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
    return r.out;
}

// An sshd on the test's own loopback address that lets in one key, and the
// client configuration that reaches it as "hubhost".
class Sshd {
public:
    // With `force_command`, the server runs it for every command it is
    // asked, the command asked in SSH_ORIGINAL_COMMAND. With `first_on_path`,
    // a session's PATH starts with that folder, and the shims' settings of
    // the client's run reach it.
    explicit Sshd(const fs::path& folder, const std::string& force_command = {},
                  const fs::path& first_on_path = {})
        : folder_(folder), force_command_(force_command), first_on_path_(first_on_path) {
        fs::create_directories(folder_);
        fs::create_directories("/run/sshd");
        for (const char* key : {"host_key", "client_key"}) {
            (void)run_ok("/usr/bin/ssh-keygen",
                         {"-q", "-t", "ed25519", "-N", "", "-f", (folder_ / key).string()});
        }
        fs::copy_file(folder_ / "client_key.pub", folder_ / "authorized_keys");
        const std::string host_key = read_file(folder_ / "host_key.pub");
        write_file(folder_ / "known_hosts",
                   "hubhost " + host_key.substr(0, host_key.rfind(' ')) + "\n");
        start();
    }

    // Starts the server; on the port it had, unless another program has
    // taken that since (the port was only free when it was chosen): then on
    // a new one, which the client configuration names from then on.
    void start() {
        if (port_ == 0) {
            port_ = free_port(address_);
        }
        for (int attempt = 1;; ++attempt) {
            configure();
            const Listening listening = launch();
            if (listening == Listening::Yes) {
                return;
            }
            ASSERT_TRUE(listening == Listening::PortTaken && attempt < 5)
                << "sshd did not start: " << read_file(folder_ / "sshd.log");
            stop();
            port_ = free_port(address_);
        }
    }

    void stop() {
        if (server_) {
            (void)server_->kill_and_wait();
            server_.reset();
        }
    }

    [[nodiscard]] int pid() const { return server_ ? server_->pid() : 0; }

    /// The connections the server has let in so far.
    [[nodiscard]] int connections() const {
        const std::string log = read_file(folder_ / "sshd.log");
        const std::string_view accepted = "Accepted publickey for ";
        int count = 0;
        for (auto at = log.find(accepted); at != std::string::npos;
             at = log.find(accepted, at + accepted.size())) {
            ++count;
        }
        return count;
    }
    [[nodiscard]] std::string config() const { return (folder_ / "ssh_config").string(); }

private:
    enum class Listening { Yes, PortTaken, No };

    void configure() const {
        write_file(folder_ / "sshd_config",
                   fmt::format(
                       "ListenAddress {}\nPort {}\nHostKey {}\n"
                       "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                       // bash reads ~/.bashrc for a command over ssh unless
                       // it is a nested shell: the machine's own start-up
                       // files are no part of what these tests try.
                       "SetEnv SHLVL=1{}\n"
                       "AcceptEnv TAVELARK_SHIM_*\n"
                       // The hub script's test hook (sync/hub.sh).
                       "AcceptEnv TAVELARK_HUB_*\n"
                       // A test may hand the server's bash a start-up file
                       // of its own (sync/shims.hpp).
                       "AcceptEnv BASH_ENV\n"
                       "AuthorizedKeysFile {}\nPidFile none\n{}",
                       address_text(address_), port_, (folder_ / "host_key").string(),
                       first_on_path_.empty() ? std::string()
                                              : fmt::format(" PATH={}:/usr/local/bin:/usr/bin:/bin",
                                                            first_on_path_.string()),
                       (folder_ / "authorized_keys").string(),
                       force_command_.empty() ? std::string()
                                              : fmt::format("ForceCommand {}\n", force_command_)));
        // A session in a shared connection gets only what the connection
        // was set up to send: BASH_ENV too, for a call that sends it
        // (sync/shims.hpp).
        write_file(folder_ / "ssh_config",
                   fmt::format("Host hubhost\n  HostName {}\n  Port {}\n  IdentityFile {}\n"
                               "  IdentitiesOnly yes\n  HostKeyAlias hubhost\n"
                               "  UserKnownHostsFile {}\n  GlobalKnownHostsFile /dev/null\n"
                               "  StrictHostKeyChecking yes\n  SendEnv TAVELARK_SHIM_* BASH_ENV\n"
                               "  SendEnv TAVELARK_HUB_*\n",
                               address_text(address_), port_, (folder_ / "client_key").string(),
                               (folder_ / "known_hosts").string()));
    }

    // Starts sshd and waits until its log says that it listens, or that it
    // could not bind its port.
    Listening launch() {
        // The server logs each connection: to a file, which never fills as
        // a pipe nobody reads would, and stop the server mid-test.
        const fs::path log = folder_ / "sshd.log";
        const std::uintmax_t logged = fs::exists(log) ? fs::file_size(log) : 0;
        server_ = std::make_unique<PipedProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec /usr/sbin/sshd -D -e -f \"$0\" 2>>\"$1\"",
                                     (folder_ / "sshd_config").string(), log.string()});
        // The reader follows the log while the server lives, and names the
        // line that settles whether it listens.
        PipedProcess reader("/bin/sh",
                            std::vector<std::string>{
                                "-c",
                                R"(tail --pid="$4" -c +"$1" -F "$0" | sed -n )"
                                R"(-e "/^Server listening on $2 port $3\./{s/.*/listening/p;q;}" )"
                                R"(-e '/^Cannot bind any address/{s/.*/taken/p;q;}')",
                                log.string(), std::to_string(logged + 1), address_text(address_),
                                std::to_string(port_), std::to_string(server_->pid())});
        const bool listening = reader.read_until_line("listening", 30);
        (void)reader.kill_and_wait();
        if (listening) {
            return Listening::Yes;
        }
        return reader.out().find("taken") != std::string::npos ? Listening::PortTaken
                                                               : Listening::No;
    }

    fs::path folder_;
    std::string force_command_;
    fs::path first_on_path_;
    in_addr_t address_ = own_loopback_address();
    int port_ = 0;
    std::unique_ptr<PipedProcess> server_;
};

// The number of the last of `calls` (of `sh` or `ssh`) that works on the
// hub: the `ssh -O exit` that stops a run's shared connection comes after.
int last_hub_call(const std::vector<std::vector<std::string>>& calls) {
    int last = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (std::ranges::find(calls[i], "-O") == calls[i].end()) {
            last = static_cast<int>(i) + 1;
        }
    }
    return last;
}

class SyncOverSsh : public ::testing::Test, public SyncWorld {
protected:
    SyncOverSsh() : sshd(dir / "sshd", {}, shims.hub_bin()) {}

    ShimRun over_ssh(std::string faults = {}) {
        return {.faults = std::move(faults), .ssh_config = sshd.config(), .sshd_pid = sshd.pid()};
    }

    ProcessResult remote_sync(const fs::path& data, const std::string& hub_text,
                              std::string faults = {}) {
        return sync(data, {"--hub=" + hub_text}, over_ssh(std::move(faults)));
    }

    // Every argument of every ssh and rsync call of the last run.
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        for (const char* program : {"ssh", "rsync"}) {
            for (const auto& call : shims.calls(last_tag, program)) {
                out.insert(out.end(), call.begin(), call.end());
            }
        }
        return out;
    }

    Sshd sshd;
    fs::path a = dir / "a";
    fs::path b = dir / "b";
};

TEST_F(SyncOverSsh, TwoDevicesComeIntoStepThroughAnAbsolutePath) {
    fill_alpha(a);
    fill_bravo(b);
    name_device(a, "alpha");
    name_device(b, "bravo");
    const std::string hub_text = "hubhost:" + hub.string();
    for (const fs::path& data : {a, b, a}) {
        const ProcessResult r = remote_sync(data, hub_text);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(
            fmt::format("device {} · hub {}\n", data == a ? "alpha" : "bravo", hub_text)));
    }
    EXPECT_EQ(symmetric_parts(a), symmetric_parts(b));
    EXPECT_TRUE(fs::exists(hub / "devices" / "alpha" / "telemetry.db"));
    EXPECT_FALSE(fs::exists(hub / "lock"));
    EXPECT_EQ(parse_config(read_file(a / "sync" / "device.json"))->hub, hub_text);
}

TEST_F(SyncOverSsh, AHubPathWithABlankAndAQuote) {
    name_device(a, "alpha");
    name_device(b, "bravo");
    const fs::path odd = dir / "hub dir's";
    ASSERT_EQ(remote_sync(a, "hubhost:" + odd.string()).status, 0);
    const ProcessResult r = remote_sync(b, "hubhost:" + odd.string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nfrom alpha:\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(odd / "devices" / "bravo" / "snapshot.json"));
}

TEST_F(SyncOverSsh, APathUnderTheRemoteHomeIsOneFolderForShellAndRsync) {
    name_device(a, "alpha");
    cli_program = std::string(TAVELARK_TEST_BIN_DIR) + "/standin_cli";
    const std::string mel = read_file(tavelark::test::standin_model("mel.onnx"));
    write_file(a / "models" / "beat-this-mel" / "model.onnx", mel);
    const std::string unique = fmt::format("{}{}", home_prefix, ::getpid());
    const fs::path folder = ssh_home() / unique;
    fs::remove_all(folder);
    const ProcessResult r = remote_sync(a, "hubhost:~/" + unique);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(folder / "devices" / "alpha" / "snapshot.json"));
    EXPECT_EQ(read_file(folder / "models" / "beat-this-mel" / "model.onnx"), mel);
    EXPECT_FALSE(fs::exists(folder / "lock"));
    EXPECT_FALSE(fs::exists(ssh_home() / "~"));
    // Relative to the remote home, and remembered as typed.
    EXPECT_EQ(parse_config(read_file(a / "sync" / "device.json"))->hub, "hubhost:~/" + unique);
    for (const std::string& arg : logged()) {
        EXPECT_EQ(arg.find('~'), std::string::npos) << arg;
    }
    fs::remove_all(folder);
}

TEST_F(SyncOverSsh, AStoppedServerFailsWithinTheTimeOut) {
    name_device(a, "alpha");
    sshd.stop();
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = remote_sync(a, "hubhost:" + hub.string());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("sync: hub hubhost:" + hub.string() + ": ssh: connect to host"))
        << r.err;
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(SyncOverSsh, ASshThatFailsOrLosesTheServerLeavesStoresThatARerunCompletes) {
    fill_alpha(a);
    fill_bravo(b);
    name_device(a, "alpha");
    name_device(b, "bravo");
    const std::string hub_text = "hubhost:" + hub.string();
    ASSERT_EQ(remote_sync(b, hub_text).status, 0);
    const fs::path a_start = dir / "a-start";
    fs::copy(a, a_start, fs::copy_options::recursive);

    // The calls of a run without faults: the take, the listing, then the
    // pull through rsync, …, the release last.
    ASSERT_EQ(remote_sync(a, hub_text).status, 0);
    const std::vector<std::string> clean = symmetric_parts(a);
    const auto calls = shims.calls(last_tag, "ssh");
    ASSERT_GE(calls.size(), 4U);
    // The pull is rsync's call, after the hub's listing of the files.
    const auto first_rsync = std::ranges::find_if(calls, [](const std::vector<std::string>& call) {
        return std::ranges::any_of(
            call, [](const std::string& arg) { return arg.find("--server") != std::string::npos; });
    });
    ASSERT_NE(first_rsync, calls.end());
    const int pull = static_cast<int>(first_rsync - calls.begin()) + 1;
    const int release = last_hub_call(calls);

    struct Case {
        std::string faults;
        int status;
        std::string err; ///< the start of standard error
        bool lock_stays;
        bool done = false; ///< the sync's work done, and reported
    };
    const Case cases[] = {
        {"ssh:fail@1", 1, "sync: hub " + hub_text + ": ssh failed by the test at call 1", false},
        {fmt::format("ssh:fail@{}", pull), 1,
         "sync: rsync --sparse --include=/snapshot.json --exclude=* ", false},
        // The work is done, but the lock stays: no success.
        {fmt::format("ssh:fail@{}", release), 1,
         fmt::format("sync: the hub lock was left in place (hub {}: ssh failed by the test at "
                     "call {}); the next sync of this device clears it at once, and any other "
                     "device's once it becomes stale at ",
                     hub_text, release),
         true, true},
        // The server stops between the pull and the publication: the
        // renewal, and the release, cannot reach it; the release says so at
        // once, before the sync's own failure.
        {fmt::format("ssh:stop@{}", pull + 1), 1,
         "sync: the hub lock was left in place (hub " + hub_text + ": ssh: connect to", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        fs::remove_all(a);
        fs::copy(a_start, a, fs::copy_options::recursive);
        fs::remove_all(hub / "devices" / "alpha");
        const ProcessResult r = remote_sync(a, hub_text, c.faults);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.out.empty(), !c.done);
        EXPECT_EQ(fs::exists(hub / "lock"), c.lock_stays);
        expect_whole(a);
        if (c.faults.starts_with("ssh:stop")) {
            sshd.stop();
            sshd.start();
        }
        if (c.lock_stays) {
            EXPECT_TRUE(read_file(hub / "lock" / "owner").starts_with("alpha "));
            fs::remove_all(hub / "lock");
        }
        const ProcessResult rerun = remote_sync(a, hub_text);
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(symmetric_parts(a), clean);
    }
}

// Whether this machine can run the test's own SSH server.
bool sshd_available() {
    return ::access("/usr/sbin/sshd", X_OK) == 0 && ::access("/usr/bin/ssh-keygen", X_OK) == 0;
}

// One hub folder reached either as a local folder or over SSH: every rule of
// the hub lock, and every failure's cause, must come out alike on both.
enum class HubKind { Local, Ssh };

// A step of a lock command (the hub script's hook points) at which the sync
// is interrupted, from the hook, by `signal`: the command goes on; or, `cut`,
// its shell is killed there too, from outside (the interrupt cuts no lock
// command), once the sync has taken the signal (its thread that takes
// interrupts is named "interrupted" once it holds the run's record of what
// to undo: the kernel handing the signal to that thread is not yet the sync
// acting on it); or, with `stall_s`, the step
// takes that long, counted from when the interrupt begins to stop the run's
// children where it signals the command's group, else from the signal (a
// slow disk or network share); or, with `gate`, it waits until the test
// writes to that FIFO.
struct LockStep {
    std::string command;
    std::string step;
    int signal = SIGTERM;
    bool cut = false;
    int stall_s = 0;
    std::optional<fs::path> gate = std::nullopt;
};

// Each lock command's steps, in order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& lock_steps() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"take", {"start", "lock-made", "owner-staged", "owner-written"}},
        {"renew",
         {"start", "breaking-made", "breaking-marked", "owner-staged", "owner-written",
          "breaking-moved"}},
        {"release", {"start", "breaking-made", "breaking-marked", "lock-moved"}},
        {"break", {"start", "breaking-made", "breaking-marked", "lock-moved"}},
    };
    return steps;
}

class SyncOnEitherHub : public ::testing::TestWithParam<HubKind>, public SyncWorld {
protected:
    void SetUp() override {
        if (GetParam() == HubKind::Ssh) {
            if (!sshd_available()) {
                GTEST_SKIP() << "no sshd on this machine: the SSH hub is not tried";
            }
            sshd = std::make_unique<Sshd>(dir / "sshd", std::string(), shims.hub_bin());
        }
        name_device(a, "alpha");
    }

    [[nodiscard]] std::string shell() const { return sshd ? "ssh" : "sh"; }

    [[nodiscard]] std::string hub_text(const fs::path& root) const {
        return sshd ? "hubhost:" + root.string() : root.string();
    }

    // A sync of alpha against the hub at `root`, killed if it outlives five
    // minutes (far beyond a slow SSH round trip): a sync that waits for ever
    // is a fault of its own.
    // As the unprivileged user of support/accountless.hpp when `unprivileged`
    // or `as_accountless`.
    ProcessResult run(const fs::path& root, const std::string& faults = {},
                      const std::string& command = {}, bool unprivileged = false) {
        ShimRun shim{.tag = fmt::format("e{}", ++runs),
                     .faults = faults,
                     .command = command,
                     .ssh_config = sshd ? sshd->config() : std::string(),
                     .sshd_pid = sshd ? sshd->pid() : 0};
        last_tag = shim.tag;
        auto options = shims.options(shim, work);
        options.deadline_s = 300;
        if (step_hook) {
            options.env["TAVELARK_HUB_STEP_HOOK"] = step_hook->string();
        }
        const auto all = args(a, {"--hub=" + hub_text(root)});
        if (unprivileged || as_accountless) {
            return tavelark::test::run_as_accountless(TAVELARK_CLI_PATH, all, options);
        }
        if (!cli_program.empty()) {
            return tavelark::test::run_process(cli_program, all, options);
        }
        return tavelark::test::run_cli(all, options);
    }

    // Bravo's career published on the hub by a sync of its own.
    void publish_bravo() {
        fill_bravo(b);
        name_device(b, "bravo");
        const ProcessResult r = sync(b, {"--hub=" + hub.string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // For the tests of interrupts inside the lock commands, each run from
    // the same start: bravo published, alpha's career filled, and a stale
    // lock for a break to meet.
    void start_lock_interrupts() {
        publish_bravo();
        fill_alpha(a);
        fs::copy(a, lock_a_start, fs::copy_options::recursive);
        fs::copy(hub, lock_hub_start, fs::copy_options::recursive);
        step_hook = dir / "step-hook";
    }

    // Alpha's data and the hub as start_lock_interrupts left them, no step
    // seen or hook fired yet, and for a break the stale lock it meets.
    void restore_lock_start(const std::string& command) {
        fs::remove_all(a);
        fs::remove_all(hub);
        fs::remove_all(hook_fired);
        fs::remove(steps_log);
        fs::copy(lock_a_start, a, fs::copy_options::recursive);
        fs::copy(lock_hub_start, hub, fs::copy_options::recursive);
        if (command == "break") {
            write_file(hub / "lock" / "owner", stale_line);
        }
    }

    // Runs alpha's sync from the start, interrupted at `at`; every step the
    // hub's commands take, this run's and its release's, goes to
    // `steps_seen`.
    ProcessResult interrupted_at(const LockStep& at) {
        restore_lock_start(at.command);
        // Once only: the interrupt's own release runs the same steps. A
        // remote shell hears nothing of the interrupt: the command's step
        // there never sees a SIGTERM. Python only at the chosen step: the
        // shell in front logs every step for a fraction of its start.
        const fs::path acting = dir / "step-hook.py";
        write_file(*step_hook,
                   fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1 $2\" >>'{}'\n"
                               "[ \"$1 $2\" = '{} {}' ] || exit 0\n"
                               "exec /usr/bin/python3 '{}' \"$@\"\n",
                               steps_log.string(), at.command, at.step, acting.string()));
        write_file(
            acting,
            fmt::format("import os, signal, sys, time\n"
                        "try:\n    os.mkdir('{fired}')\nexcept FileExistsError:\n"
                        "    sys.exit(0)\n"
                        "signal.signal(signal.SIGTERM, lambda *_: None)\n"
                        "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM])\n"
                        "sync = int(os.environ['TAVELARK_SHIM_PARENT'])\n"
                        "os.kill(sync, {signal})\n"
                        "def taken():\n"
                        "    try:\n"
                        "        tasks = os.listdir(f'/proc/{{sync}}/task')\n"
                        "    except OSError:\n"
                        "        return True\n"
                        "    for task in tasks:\n"
                        "        try:\n"
                        "            with open(f'/proc/{{sync}}/task/{{task}}/comm') as comm:\n"
                        "                if comm.read().strip() == 'interrupted':\n"
                        "                    return True\n"
                        "        except OSError:\n"
                        "            pass\n"
                        "    return False\n"
                        "if {stall_s} > 0:\n"
                        "    if signal.sigtimedwait([signal.SIGTERM], {stall_s}) is not None:\n"
                        "        time.sleep({stall_s})\n"
                        "if '{gate}':\n"
                        "    with open('{gate}') as gate:\n        gate.read()\n"
                        "if {cut}:\n"
                        "    while not taken():\n        time.sleep(0.001)\n"
                        "    os.kill(os.getppid(), signal.SIGKILL)\n",
                        fmt::arg("fired", hook_fired.string()), fmt::arg("signal", at.signal),
                        fmt::arg("stall_s", at.stall_s),
                        fmt::arg("gate", at.gate ? at.gate->string() : std::string()),
                        fmt::arg("cut", at.cut ? "True" : "False")));
        fs::permissions(*step_hook, fs::perms::owner_all);
        const ProcessResult r = run(hub);
        EXPECT_TRUE(fs::exists(hook_fired)) << "the step never came: " << r.err;
        return r;
    }

    // The steps the hub's commands took in the last run, "<command> <step>"
    // each, in order.
    [[nodiscard]] std::vector<std::string> steps_seen() const {
        std::vector<std::string> out;
        const std::string text = fs::exists(steps_log) ? read_file(steps_log) : std::string();
        for (const auto line : core::split_lines(text)) {
            if (!line.empty()) {
                out.emplace_back(line);
            }
        }
        return out;
    }

    // Checks that the hub holds no lock of this run, no `.breaking` and
    // nothing set aside, `stale_stays` the stale lock a break met, and that
    // bravo's next sync then holds the hub at once (breaking that stale
    // lock).
    void expect_hub_free(bool stale_stays) {
        if (stale_stays) {
            EXPECT_EQ(read_file(hub / "lock" / "owner"), stale_line);
        }
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(hub)) {
            const std::string name = entry.path().filename().string();
            if (name != "devices" && name != "models" && !(stale_stays && name == "lock")) {
                left.push_back(name);
            }
        }
        EXPECT_EQ(left, std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(hub / "lock" / ".breaking"));
        EXPECT_FALSE(fs::is_symlink(hub / "lock" / ".breaking"));
        const ProcessResult next = bravo_sync();
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err, stale_stays ? "sync: breaking a stale lock (x 0)\n" : "");
        EXPECT_FALSE(fs::exists(hub / "lock"));
    }

    ProcessResult bravo_sync() {
        return sync(b, {"--hub=" + hub_text(hub)},
                    {.ssh_config = sshd ? sshd->config() : std::string(),
                     .sshd_pid = sshd ? sshd->pid() : 0});
    }

    std::unique_ptr<Sshd> sshd;
    fs::path a = dir / "a";
    fs::path b = dir / "b";
    int runs = 0;
    /// Whether `run` runs the sync as a user without an account here.
    bool as_accountless = false;
    /// The program the hub's script runs between two steps of a command.
    std::optional<fs::path> step_hook;
    const std::string stale_line = "x 0\n";
    fs::path lock_a_start = dir / "a-start";
    fs::path lock_hub_start = dir / "hub-start";
    fs::path hook_fired = dir / "hook-fired";
    fs::path steps_log = dir / "steps-seen";
};

// `text` with each "{key}" replaced by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& keys) {
    for (const auto& [key, value] : keys) {
        const std::string mark = "{" + key + "}";
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.replace(at, mark.size(), value);
            at += value.size();
        }
    }
    return text;
}

// What an interrupt says at once while a command on the hub lock runs.
std::string waits_for_lock_command(std::chrono::milliseconds bound) {
    return fmt::format(
        "sync: interrupted while a command on the hub lock runs: waiting for it to end, {} s at "
        "most; it is not cut, as a cut one could leave the hub "
        "locked\n",
        std::chrono::ceil<std::chrono::seconds>(bound).count());
}

void age(const fs::path& path, std::chrono::minutes by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// Shorter bounds on the hub lock's commands (core/lock_bounds.hpp) for the
// syncs a test runs while this lives: the test program, which takes them
// from TAVELARK_TEST_LOCK_BOUNDS, runs in place of the built one, so that a
// test that waits for a bound waits seconds.
class LockBoundsForTest {
public:
    LockBoundsForTest(SyncWorld& world, const core::LockBounds& bounds)
        : world_(&world), program_(world.cli_program) {
        world.cli_program = std::string(TAVELARK_TEST_BIN_DIR) + "/standin_cli";
        ::setenv(variable,
                 fmt::format("{} {} {} {} {}", bounds.run_wait.count(), bounds.deadline.count(),
                             bounds.own_wait.count(), bounds.empty_wait.count(),
                             bounds.turn_wait.count())
                     .c_str(),
                 1);
    }
    ~LockBoundsForTest() {
        world_->cli_program = program_;
        ::unsetenv(variable);
    }
    LockBoundsForTest(const LockBoundsForTest&) = delete;
    LockBoundsForTest& operator=(const LockBoundsForTest&) = delete;

private:
    static constexpr const char* variable = "TAVELARK_TEST_LOCK_BOUNDS";
    SyncWorld* world_;
    std::string program_;
};

// The bounds of most lock tests: every wait of the hub's script one second,
// which the tests do wait for; the run's wait and the commands' deadline
// only bound a command that is slow, and keep the program's margin: a
// command held for the interrupt's stop wait (two seconds), and a release
// of a run on a machine as busy as a parallel test run makes it, both end
// well within them.
constexpr core::LockBounds short_lock_bounds{.run_wait = std::chrono::milliseconds(30'000),
                                             .deadline = std::chrono::seconds(20),
                                             .own_wait = std::chrono::seconds(1),
                                             .empty_wait = std::chrono::seconds(1),
                                             .turn_wait = std::chrono::seconds(1)};

// Waits until the file `log` holds the line `line`, a minute at most;
// whether it came.
bool wait_for_line(const fs::path& log, const std::string& line) {
    for (int i = 0; i < 1200; ++i) {
        if (fs::exists(log)) {
            // The lines are views of the text: it must outlive the loop.
            const std::string text = read_file(log);
            for (const auto each : core::split_lines(text)) {
                if (each == line) {
                    return true;
                }
            }
        }
        ::usleep(50'000);
    }
    return false;
}

// The second a `lock/.breaking` at `path` was made, by its time, plus the
// stale age: when the hub says it turns stale.
std::string breaking_stale_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "?";
    }
    return core::iso_utc(static_cast<std::uint64_t>(st.st_mtime) * 1000 + 1'800'000);
}

// An interrupt (SIGTERM, SIGINT or SIGHUP to the sync, in turn) inside each
// lock command, at each of its steps, on either hub: the command runs to its
// end, or, cut, its shell is killed there too. Once the run has ended the
// hub holds no lock of this run and no `.breaking`, and the next device's
// sync holds the hub at once. The break meets a stale lock put there first;
// a break cut before it moved that lock leaves it to the next sync to break.
// One test for each command and way of ending, so that they run side by
// side.
class InterruptInsideLock : public SyncOnEitherHub {
protected:
    void at_every_step_of(const std::string& command, bool cut) {
        const LockBoundsForTest bounds(*this, short_lock_bounds);
        start_lock_interrupts();
        std::vector<LockStep> cases;
        int numbered = 0;
        for (const auto& [each, points] : lock_steps()) {
            for (const std::string& step : points) {
                for (const bool each_cut : {false, true}) {
                    // Killed between making `.breaking` and marking it as
                    // its own, a command leaves one that no release can
                    // tell from another's (lock.hpp's known limits).
                    if (each_cut && step == "breaking-made") {
                        continue;
                    }
                    // The signals go in turn over every case of every
                    // command, whichever of them this test takes.
                    const std::array<int, 3> signals = {SIGTERM, SIGINT, SIGHUP};
                    const int signal = signals.at(static_cast<std::size_t>(numbered++ % 3));
                    if (each == command && each_cut == cut) {
                        cases.push_back(
                            {.command = each, .step = step, .signal = signal, .cut = each_cut});
                    }
                }
            }
        }
        ASSERT_FALSE(cases.empty()) << command;
        for (const LockStep& c : cases) {
            SCOPED_TRACE(fmt::format("{} at {}{}, signal {}", c.command, c.step,
                                     c.cut ? ", cut" : "", c.signal));
            const ProcessResult r = interrupted_at(c);
            EXPECT_EQ(r.status, 128 + c.signal) << r.err;
            EXPECT_EQ(r.err.find("the hub lock was left in place"), std::string::npos) << r.err;
            // A break cut before it moved the stale lock leaves that lock,
            // and only that one.
            expect_hub_free(c.command == "break" && c.cut && c.step != "lock-moved");
        }
    }
};

TEST_P(InterruptInsideLock, ATakeLeavesTheHubFree) {
    at_every_step_of("take", false);
}
TEST_P(InterruptInsideLock, ATakeCutLeavesTheHubFree) {
    at_every_step_of("take", true);
}
TEST_P(InterruptInsideLock, ARenewalLeavesTheHubFree) {
    at_every_step_of("renew", false);
}
TEST_P(InterruptInsideLock, ARenewalCutLeavesTheHubFree) {
    at_every_step_of("renew", true);
}
TEST_P(InterruptInsideLock, AReleaseLeavesTheHubFree) {
    at_every_step_of("release", false);
}
TEST_P(InterruptInsideLock, AReleaseCutLeavesTheHubFree) {
    at_every_step_of("release", true);
}
TEST_P(InterruptInsideLock, ABreakLeavesTheHubFree) {
    at_every_step_of("break", false);
}
TEST_P(InterruptInsideLock, ABreakCutLeavesTheHubFree) {
    at_every_step_of("break", true);
}

INSTANTIATE_TEST_SUITE_P(Hubs, InterruptInsideLock, ::testing::Values(HubKind::Local, HubKind::Ssh),
                         [](const ::testing::TestParamInfo<HubKind>& kind) {
                             return kind.param == HubKind::Local ? "Local" : "Ssh";
                         });

// A lock command whose step is slower than the interrupt's wait for the
// run's children to stop (a slow disk or network share; over SSH, a remote
// shell slow to start its take) is not cut: the interrupt waits for its
// answer, and only then releases. The hub's steps show the command's rest
// before any other command starts, and the release after it, and the hub is
// left free, on either hub. A break that ran to its end left nothing of the
// run's to release.
TEST_P(SyncOnEitherHub, ALockCommandSlowerThanTheStopWaitEndsBeforeTheRelease) {
    const LockBoundsForTest bounds(*this, short_lock_bounds);
    start_lock_interrupts();
    const int stall_s =
        static_cast<int>(std::chrono::ceil<std::chrono::seconds>(core::child_stop_wait).count()) +
        1;
    const std::vector<LockStep> cases = {
        {.command = "take", .step = "start", .signal = SIGINT, .stall_s = stall_s},
        {.command = "take", .step = "lock-made", .signal = SIGTERM, .stall_s = stall_s},
        {.command = "renew", .step = "breaking-made", .signal = SIGHUP, .stall_s = stall_s},
        {.command = "release", .step = "breaking-made", .signal = SIGINT, .stall_s = stall_s},
        {.command = "break", .step = "breaking-made", .signal = SIGTERM, .stall_s = stall_s},
    };
    for (const LockStep& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}, signal {}", c.command, c.step, c.signal));
        const ProcessResult r = interrupted_at(c);
        EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        EXPECT_EQ(r.err, (c.command == "break" ? "sync: breaking a stale lock (x 0)\n" : "") +
                             waits_for_lock_command(short_lock_bounds.run_wait));

        const std::vector<std::string> took = steps_seen();
        const auto stalled = std::ranges::find(took, c.command + " " + c.step);
        ASSERT_NE(stalled, took.end());
        // Every command's first step is "start".
        const auto next = std::find_if(stalled + 1, took.end(), [](const std::string& step) {
            return step.ends_with(" start");
        });
        std::vector<std::string> rest;
        for (const auto& [command, points] : lock_steps()) {
            if (command == c.command) {
                for (auto at = std::ranges::find(points, c.step) + 1; at != points.end(); ++at) {
                    rest.push_back(command + " " + *at);
                }
            }
        }
        EXPECT_EQ(std::vector<std::string>(stalled + 1, next), rest)
            << fmt::format("{}", fmt::join(took, ", "));
        if (c.command != "break") {
            EXPECT_TRUE(next != took.end() && *next == "release start")
                << fmt::format("{}", fmt::join(took, ", "));
        }
        expect_hub_free(false);
    }
}

// A take still held on the hub after the interrupt has waited for it is
// left to finish on its own, never killed: the run says so, its release
// still runs (finding nothing yet) and it ends with 128 plus the signal.
// When the take goes on, its deadline has passed: it makes nothing, and
// the hub stays free for every device.
TEST_P(SyncOnEitherHub, ALockCommandPastTheBoundIsLeftToFinishOnItsOwn) {
    // Short bounds for this run alone: the syncs of the other device
    // before and after it keep the program's own. The release of the run
    // still has a deadline to spare on a busy machine.
    constexpr core::LockBounds bounds{.run_wait = std::chrono::milliseconds(12'000),
                                      .deadline = std::chrono::seconds(8),
                                      .own_wait = std::chrono::seconds(1),
                                      .empty_wait = std::chrono::seconds(1),
                                      .turn_wait = std::chrono::seconds(1)};
    start_lock_interrupts();
    std::optional<LockBoundsForTest> short_bounds;
    short_bounds.emplace(*this, bounds);
    const fs::path gate = dir / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const ProcessResult r =
        interrupted_at({.command = "take", .step = "start", .signal = SIGTERM, .gate = gate});
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(r.err, waits_for_lock_command(bounds.run_wait) +
                         "sync: a command on the hub lock was still running after 12 s; it is "
                         "left to finish on its own\n");
    short_bounds.reset();
    EXPECT_EQ(steps_seen(), (std::vector<std::string>{"take start", "release start"}));

    // The take goes on once the test lets it, to its end.
    write_file(*step_hook,
               fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >>'{}'\n", steps_log.string()));
    {
        // The take waits at the gate, or the test fails here at once.
        core::FileDescriptor writer(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(writer.is_open()) << "nothing waits at the gate";
    }
    ASSERT_TRUE(wait_for_line(steps_log, "take late"))
        << fmt::format("{}", fmt::join(steps_seen(), ", "));
    EXPECT_EQ(steps_seen(), (std::vector<std::string>{"take start", "release start", "take late"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(hub / "lock")));

    step_hook.reset();
    const ProcessResult other = bravo_sync();
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.err, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(hub / "lock")));
}

// A lock command whose deadline passes at any of its steps up to its last
// check makes nothing more, takes back what it made and answers that it was
// late; the run says so and ends 1, and the hub is left as the command
// found it: free after a take or a renewal (the run's release frees it),
// the stale lock a break met still there, and after a release the run's
// own lock, which this device's next sync clears at once. The hub's clock
// is moved on by an hour at the step (a `date` first on the hub's PATH), so
// the step is met past the deadline without waiting for it.
TEST_P(SyncOnEitherHub, ALockCommandPastItsDeadlineAtAnyStepTakesBackWhatItMade) {
    const LockBoundsForTest bounds(*this, short_lock_bounds);
    start_lock_interrupts();
    const fs::path moved = dir / "clock-moved";
    const std::string real_date = fs::exists("/usr/bin/date") ? "/usr/bin/date" : "/bin/date";
    write_file(shims.hub_bin() / "date",
               fmt::format("#!/bin/sh\nif [ -e '{}' ] && [ \"$*\" = +%s ]; then\n"
                           "  echo $(($({} +%s) + 3600))\n  exit 0\nfi\nexec {} \"$@\"\n",
                           moved.string(), real_date, real_date));
    fs::permissions(shims.hub_bin() / "date", fs::perms::owner_all);
    struct Case {
        std::string command;
        std::string step;               ///< the step past which the deadline has come
        std::vector<std::string> after; ///< the command's steps after it
        /// Another command's `.breaking` in the way from the command's start,
        /// gone at the step: the command waits for it.
        bool blocked = false;
    };
    // Every step up to the command's last check of its deadline; a
    // `.breaking` made is marked and dropped again, and one that goes while
    // the command waits for it is not made past the deadline.
    const std::vector<std::string> dropped = {"breaking-moved", "undone", "late"};
    const std::vector<std::string> marked_and_dropped = {"breaking-marked", "breaking-moved",
                                                         "undone", "late"};
    const Case cases[] = {
        {"take", "start", {"late"}},
        {"take", "lock-made", {"undone", "late"}},
        {"take", "owner-staged", {"undone", "late"}},
        {"renew", "start", {"late"}},
        {"renew", "breaking-made", marked_and_dropped},
        {"renew", "breaking-marked", dropped},
        {"renew", "owner-staged", dropped},
        {"renew", "waiting", {"late"}, true},
        {"release", "start", {"late"}},
        {"release", "breaking-made", marked_and_dropped},
        {"release", "breaking-marked", dropped},
        {"release", "waiting", {"late"}, true},
        {"break", "start", {"late"}},
        {"break", "breaking-made", marked_and_dropped},
        {"break", "breaking-marked", dropped},
        {"break", "waiting", {"late"}, true},
    };
    const fs::path blocked = dir / "blocked";
    const fs::path breaking = hub / "lock" / ".breaking";
    const std::string late = fmt::format(
        "hub {}: a command on the hub lock ran past its deadline of {} s; it changed nothing",
        hub_text(hub), short_lock_bounds.deadline.count());
    for (const auto& [command, step, after, blocking] : cases) {
        SCOPED_TRACE(command + " " + step);
        restore_lock_start(command);
        fs::remove(moved);
        fs::remove_all(blocked);
        write_file(
            *step_hook,
            filled("#!/bin/sh\nprintf '%s\\n' \"$1 $2\" >>'{log}'\n"
                   "if [ -n '{block}' ] && [ \"$1 $2\" = '{command} start' ] && "
                   "mkdir '{blocked}' 2>/dev/null; then\n"
                   "  mkdir -p '{breaking}/bravo-1-0-0123456789abcdef'\nfi\n"
                   "if [ \"$1 $2\" = '{command} {step}' ] && mkdir '{fired}' 2>/dev/null; then\n"
                   "  : >'{moved}'\n  [ -z '{block}' ] || rm -rf '{breaking}'\nfi\nexit 0\n",
                   {{"log", steps_log.string()},
                    {"block", blocking ? "yes" : ""},
                    {"command", command},
                    {"step", step},
                    {"blocked", blocked.string()},
                    {"breaking", breaking.string()},
                    {"fired", hook_fired.string()},
                    {"moved", moved.string()}}));
        fs::permissions(*step_hook, fs::perms::owner_all);
        const ProcessResult r = run(hub);
        ASSERT_TRUE(fs::exists(hook_fired)) << "the step never came: " << r.err;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(late), std::string::npos) << r.err;
        // What the command did after the step, up to the next command.
        const std::vector<std::string> took = steps_seen();
        const auto at = std::ranges::find(took, command + " " + step);
        ASSERT_NE(at, took.end());
        const auto next = std::find_if(
            at + 1, took.end(), [](const std::string& each) { return each.ends_with(" start"); });
        std::vector<std::string> expected;
        for (const std::string& each : after) {
            expected.push_back(command + " " + each);
        }
        EXPECT_EQ(std::vector<std::string>(at + 1, next), expected)
            << fmt::format("{}", fmt::join(took, ", "));
        if (command == "release") {
            // The run's lock, as the release found it.
            EXPECT_NE(r.err.find("); the next sync of this device clears it at once, and any "
                                 "other device's once it becomes stale at "),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(read_file(hub / "lock" / "owner").starts_with("alpha "));
            EXPECT_FALSE(fs::exists(fs::symlink_status(hub / "lock" / ".breaking")));
            step_hook.reset();
            const ProcessResult again = run(hub);
            step_hook = dir / "step-hook";
            EXPECT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(again.err.find(late), std::string::npos) << again.err;
        }
        expect_hub_free(command == "break");
    }
}

TEST_P(SyncOnEitherHub, TheLockAndEveryFailureAnswerAlike) {
    const LockBoundsForTest bounds(*this, short_lock_bounds);
    // The release is the last shell call of a sync that goes through.
    const ProcessResult clean = run(hub);
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(clean.err, "");
    const int release = last_hub_call(shims.calls(last_tag, shell()));
    // The first renewal: the first shell call of the hub's hub_renew.
    const auto shell_calls = shims.calls(last_tag, shell());
    const auto renewal =
        std::ranges::find_if(shell_calls, [](const std::vector<std::string>& call) {
            return !call.empty() && call.back().find("hub_renew '") != std::string::npos;
        });
    ASSERT_NE(renewal, shell_calls.end());
    const std::string renew = std::to_string(renewal - shell_calls.begin() + 1);

    const fs::path lock = hub / "lock";
    const auto stale_owner = [&] { write_file(lock / "owner", "x 0\n"); };
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string faults; ///< "{shell}" and "{release}" filled in
        int status;
        /// Standard error, whole, or its start when `err_end` is set; "{hub}",
        /// "{shell}", "{release}" and "{stale}" (when the lock left turns
        /// stale) filled in.
        std::string err;
        std::string err_end = {};
        bool lock_stays = false;
    };
    const Case cases[] = {
        {"an owner line that is a FIFO",
         [&] {
             fs::create_directories(lock);
             ASSERT_EQ(::mkfifo((lock / "owner").c_str(), 0600), 0);
         },
         "", 1, "sync: another sync holds the hub (no owner line); try again in a minute\n", "",
         true},
        {"an owner line that is a FIFO, in a lock two minutes old",
         [&] {
             fs::create_directories(lock);
             ASSERT_EQ(::mkfifo((lock / "owner").c_str(), 0600), 0);
             age(lock, std::chrono::minutes(2));
         },
         "", 0, "sync: breaking a stale lock (no owner line)\n"},
        {"a stale lock with a break left forty minutes ago",
         [&] {
             stale_owner();
             fs::create_directories(lock / ".breaking");
             age(lock / ".breaking", std::chrono::minutes(40));
         },
         "", 0,
         "sync: breaking a stale lock (x 0)\nsync: removing a stale lock/.breaking (a break that "
         "never finished)\n"},
        {"a stale lock with a break begun twenty minutes ago",
         [&] {
             stale_owner();
             fs::create_directories(lock / ".breaking");
             age(lock / ".breaking", std::chrono::minutes(20));
         },
         "", 1,
         "sync: breaking a stale lock (x 0)\nsync: lock/.breaking on the hub stays in the way "
         "(another sync's command on the lock; the lock holds x 0); it becomes stale at "
         "{breaking_stale} by the hub's clock\n",
         "", true},
        {"a lock that is a plain file", [&] { write_file(lock, "x 0\n"); }, "", 1,
         "sync: hub {hub}: lock is not a folder\n", "", true},
        {"the shell killed by a signal", [] {}, "{shell}:die@1", 1,
         "sync: hub {hub}: killed by signal 9\n"},
        // The hub's shell may say so in its own words first.
        {"the hub's cat killed by a signal while a file is written", [] {}, "cat:die@1", 1,
         "sync: hub {hub}: ", "cat killed by signal 9\n"},
        // The sync's work is done, but its lock stays: this device's next
        // sync breaks it at once.
        {"a release that fails", [] {}, "{shell}:fail@{release}", 1,
         "sync: the hub lock was left in place (hub {hub}: {shell} failed by the test at call "
         "{release}); the next sync of this device clears it at once, and any other device's "
         "once it becomes stale at {stale}\n",
         "", true},
        // The hub took the lock, or renewed it, and the answer was lost: the
        // release still knows the line for its own.
        {"the take's answer lost", [] {}, "{shell}:cut@1", 1,
         "sync: hub {hub}: killed by signal 9\n"},
        {"the take's answer lost, its release failing", [] {}, "{shell}:cut@1 {shell}:fail@2", 1,
         "sync: the hub lock was left in place (hub {hub}: {shell} failed by the test at call "
         "2); it becomes stale at {stale}\nsync: hub {hub}: killed by signal 9\n",
         "", true},
        {"a renewal's answer lost", [] {}, "{shell}:cut@{renew}", 1,
         "sync: hub {hub}: killed by signal 9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(hub);
        fs::create_directories(hub);
        c.make();
        const ProcessResult r = run(hub, filled(c.faults, {{"shell", shell()},
                                                           {"release", std::to_string(release)},
                                                           {"renew", renew}}));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string stale;
        if (fs::is_regular_file(lock / "owner")) {
            const std::string line = read_file(lock / "owner");
            const auto words = line.find(' ');
            if (words != std::string::npos) {
                stale = core::iso_utc(std::stoull(line.substr(words + 1)) + 1'800'000);
            }
        }
        const std::string want =
            filled(c.err, {{"hub", hub_text(hub)},
                           {"shell", shell()},
                           {"release", std::to_string(release)},
                           {"stale", stale},
                           {"breaking_stale", breaking_stale_at(lock / ".breaking")}});
        if (c.err_end.empty()) {
            EXPECT_EQ(r.err, want);
        } else {
            EXPECT_TRUE(r.err.starts_with(want) && r.err.ends_with(c.err_end)) << r.err;
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(lock)), c.lock_stays);
        // Nothing the lock's commands set aside is left behind.
        for (const auto& entry : fs::directory_iterator(hub)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("lock.")) << entry.path();
        }
    }
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        out.push_back(entry.path().filename().string());
    }
    std::ranges::sort(out);
    return out;
}

// The standard error a sync whose release failed ends with, whole: the
// warning that its lock was left in place, `why` and `end`, for the owner
// line the hub still holds ("{stale}" is when it becomes stale).
std::string left_in_place(const fs::path& lock, const std::string& why, const std::string& end) {
    const std::string line = read_file(lock / "owner");
    const auto space = line.find(' ');
    const std::string stale =
        core::iso_utc(std::stoull(line.substr(space + 1, line.find(' ', space + 1))) + 1'800'000);
    return "sync: the hub lock was left in place (" + why + "); " +
           filled(end, {{"stale", stale}}) + "\n";
}

// Another command's `lock/.breaking` made in this sync's lock as its first
// renewal or its release begins (by the hub script's hook) is waited out:
// gone within the wait, the sync holds on and frees the hub. Staying, it is
// in the way: the sync ends with status 1, says that its lock stays and
// when it becomes stale, and never that it was taken over; this device's
// next sync cannot break it either while that `.breaking` stays.
TEST_P(SyncOnEitherHub, AnotherCommandsBreakingAtTheReleaseOrRenewalIsWaitedOut) {
    const LockBoundsForTest bounds(*this, short_lock_bounds);
    const fs::path hook = dir / "step-hook";
    const fs::path fired = dir / "hook-fired";
    const fs::path lock = hub / "lock";
    const fs::path breaking = lock / ".breaking" / "bravo-1-1a";
    const std::string in_the_way = "hub " + hub_text(hub) +
                                   ": lock/.breaking is in the way: a break of the lock is under "
                                   "way or was cut short";
    for (const std::string command : {"renew", "release"}) {
        for (const bool goes : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, the .breaking {}", command, goes ? "gone" : "staying"));
            fs::remove_all(hub);
            fs::remove_all(fired);
            write_file(hook,
                       fmt::format("#!/bin/sh\ncase \"$1 $2\" in\n"
                                   "'{0} start') mkdir '{1}' 2>/dev/null && mkdir -p '{2}' ;;\n"
                                   "'{0} waiting') {3} ;;\nesac\n",
                                   command, fired.string(), breaking.string(),
                                   goes ? "rm -rf '" + (lock / ".breaking").string() + "'"
                                        : std::string(":")));
            fs::permissions(hook, fs::perms::owner_all);
            step_hook = hook;
            const ProcessResult r = run(hub);
            step_hook.reset();
            ASSERT_TRUE(fs::exists(fired)) << r.err;
            if (goes) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                EXPECT_FALSE(fs::exists(lock));
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.err;
            ASSERT_TRUE(read_file(lock / "owner").starts_with("alpha ")) << r.err;
            const std::string left = left_in_place(lock, in_the_way, "it becomes stale at {stale}");
            // A renewal that fails ends the sync, after the release.
            EXPECT_EQ(r.err, command == "renew" ? left + "sync: " + in_the_way + "\n" : left);
            EXPECT_EQ(r.out.empty(), command == "renew");
            EXPECT_TRUE(fs::is_directory(breaking));

            const std::string line = read_file(lock / "owner");
            const std::string shown = line.substr(0, line.size() - 1);
            const ProcessResult again = run(hub);
            EXPECT_EQ(again.status, 1) << again.err;
            EXPECT_EQ(again.err,
                      "sync: breaking a stale lock (" + shown +
                          ")\nsync: lock/.breaking on the hub stays in the way (another sync's "
                          "command on the lock; the lock holds " +
                          shown + "); it becomes stale at " +
                          breaking_stale_at(lock / ".breaking") + " by the hub's clock\n");
            EXPECT_EQ(read_file(lock / "owner"), line);
        }
    }
}

// A release that did not run to its end leaves the lock as this sync held
// it, which says so, and that this device's next sync clears it at once:
// the other devices are refused meanwhile, and that sync breaks it, with
// the `.breaking` the cut release had marked as its own.
TEST_P(SyncOnEitherHub, ALockLeftByAReleaseCutShortIsClearedAtOnceByThisDevicesNextSync) {
    publish_bravo();
    const ProcessResult clean = run(hub);
    ASSERT_EQ(clean.status, 0) << clean.err;
    const int release = last_hub_call(shims.calls(last_tag, shell()));
    const fs::path lock = hub / "lock";
    const fs::path hook = dir / "step-hook";
    write_file(hook,
               "#!/bin/sh\n[ \"$1 $2\" != 'release breaking-marked' ] || kill -KILL \"$PPID\"\n");
    fs::permissions(hook, fs::perms::owner_all);
    const std::string at_once = "the next sync of this device clears it at once, and any other "
                                "device's once it becomes stale at {stale}";
    struct Case {
        std::string name;
        std::string faults; ///< "{shell}" and "{release}" filled in
        bool cut;           ///< the release's shell killed once it marked its `.breaking`
    };
    const Case cases[] = {
        {"the release's shell failing", "{shell}:fail@{release}", false},
        {"the release's shell killed with its .breaking marked", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(lock);
        if (c.cut) {
            step_hook = hook;
        }
        const ProcessResult r =
            run(hub, filled(c.faults, {{"shell", shell()}, {"release", std::to_string(release)}}));
        step_hook.reset();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find("\nafter:  "), std::string::npos) << r.out;
        ASSERT_TRUE(fs::exists(lock / "owner")) << r.err;
        const std::string line = read_file(lock / "owner");
        const std::string shown = line.substr(0, line.size() - 1);
        ASSERT_TRUE(shown.starts_with("alpha ")) << shown;
        if (c.cut) {
            // Why the shell ended is the shell's own words.
            const std::string whole = left_in_place(lock, "hub " + hub_text(hub) + ": @", at_once);
            const auto at = whole.find('@');
            EXPECT_TRUE(r.err.starts_with(whole.substr(0, at)) &&
                        r.err.ends_with(whole.substr(at + 1)) &&
                        r.err.find('\n') == r.err.size() - 1)
                << r.err;
            ASSERT_TRUE(fs::is_directory(lock / ".breaking"));
            EXPECT_EQ(names_in(lock / ".breaking").size(), 1U);
        } else {
            EXPECT_EQ(r.err, left_in_place(lock,
                                           fmt::format("hub {}: {} failed by the test at call {}",
                                                       hub_text(hub), shell(), release),
                                           at_once));
            EXPECT_FALSE(fs::exists(lock / ".breaking"));
        }

        const ShimRun over{.ssh_config = sshd ? sshd->config() : std::string(),
                           .sshd_pid = sshd ? sshd->pid() : 0};
        const ProcessResult other = sync(b, {"--hub=" + hub_text(hub)}, over);
        EXPECT_EQ(other.status, 1);
        EXPECT_TRUE(other.err.starts_with("sync: another sync holds the hub (" + shown +
                                          "); it becomes stale at "))
            << other.err;
        const ProcessResult next = run(hub);
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(
            next.err,
            "sync: breaking a stale lock (" + shown + ")\n" +
                (c.cut ? "sync: removing the lock/.breaking that the stopped sync left\n" : ""));
        EXPECT_FALSE(fs::exists(lock));
        EXPECT_EQ(sync(b, {"--hub=" + hub_text(hub)}, over).status, 0);
    }
}

// A take that met another sync's lock leaves it as it is, also when the
// run is interrupted meanwhile or the take's answer is lost: an interrupt
// waits for the take's answer, which says the lock is another's, and
// releases nothing; after a lost answer the release looks at the lock and
// makes nothing in it, at any step (the hub script's hook lists it at each
// step of the release), and its folder is not changed.
TEST_P(SyncOnEitherHub, ATakeThatMetAnotherSyncsLockLeavesItUntouched) {
    const fs::path lock = hub / "lock";
    const fs::path hook = dir / "step-hook";
    const fs::path seen = dir / "release-steps";
    struct Case {
        const char* name;
        bool interrupt;
        std::string faults;
        int status;
        const char* release_steps; // nullptr: no release runs
    };
    const Case cases[] = {
        {"interrupted at the take's start", true, "", 128 + SIGTERM, nullptr},
        {"the take's answer lost", false, shell() + ":cut@1", 1, "start:owner \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(hub);
        fs::remove(seen);
        const std::string line = fmt::format(
            "bravo {} elsewhere 1\n", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
        write_file(lock / "owner", line);
        const auto before = fs::last_write_time(lock);
        write_file(hook, fmt::format("#!/bin/sh\ncase \"$1 $2\" in\n"
                                     "'take start') {2} ;;\n"
                                     "'release '*) printf '%s:' \"$2\" >>'{0}'\n"
                                     "    ls -A '{1}' | tr '\\n' ' ' >>'{0}'; echo >>'{0}' ;;\n"
                                     "esac\n",
                                     seen.string(), lock.string(),
                                     c.interrupt ? "kill -TERM \"$TAVELARK_SHIM_PARENT\"" : ":"));
        fs::permissions(hook, fs::perms::owner_all);
        step_hook = hook;
        const ProcessResult r = run(hub, c.faults);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.release_steps == nullptr) {
            EXPECT_FALSE(fs::exists(seen)) << read_file(seen);
        } else {
            EXPECT_EQ(read_file(seen), c.release_steps);
        }
        EXPECT_EQ(read_file(lock / "owner"), line);
        EXPECT_EQ(names_in(lock), std::vector<std::string>{"owner"});
        EXPECT_EQ(fs::last_write_time(lock), before);
    }
}

// What another device published is pulled only as its published files, each
// within its limit and none through a link; junk never lands, nor stays in
// an earlier copy, and a file past its limit is never copied.
TEST_P(SyncOnEitherHub, OnlyThePublishedFilesArePulledEachWithinItsLimit) {
    publish_bravo();
    const fs::path bravo = hub / "devices" / "bravo";
    const fs::path evil = hub / "devices" / "evil";
    const fs::path pulled = a / "sync" / "remote";
    const std::string left_out =
        "sync: the device \"evil\" is left out: its published files cannot be merged\n";
    const auto sparse = [](const fs::path& path, std::uint64_t size) {
        write_file(path, "");
        fs::resize_file(path, size);
    };
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string err; ///< "{hub}" filled in; empty: every device merges
    };
    const Case cases[] = {
        {"a gigabyte of junk beside a device's files, and junk in its earlier copy",
         [&] {
             sparse(bravo / "junk.bin", 1ULL << 30);
             write_file(pulled / "bravo" / "old.bin", "junk");
             write_file(pulled / "bravo" / "photos" / "a.jpg", "junk");
         },
         ""},
        {"a snapshot of 300 MB",
         [&] {
             fs::create_directories(evil);
             sparse(evil / "snapshot.json", 300'000'000);
         },
         "sync: {hub}/devices/evil/snapshot.json: the file is 300000000 bytes, larger than the "
         "268435456 byte limit\n" +
             left_out},
        {"a telemetry copy that is a link to another device's",
         [&] {
             fs::create_directories(evil);
             fs::copy_file(bravo / "snapshot.json", evil / "snapshot.json");
             fs::create_symlink(bravo / "telemetry.db", evil / "telemetry.db");
         },
         "sync: {hub}/devices/evil/telemetry.db: a symbolic link, which is not followed\n" +
             left_out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(evil);
        fs::remove(bravo / "junk.bin");
        fs::remove_all(pulled);
        c.make();
        const ProcessResult r = run(hub);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << r.err;
        EXPECT_EQ(r.err, filled(c.err, {{"hub", hub_text(hub)}}));
        EXPECT_NE(r.out.find("\nfrom bravo:\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("from evil:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\npublished: the track list"), std::string::npos) << r.out;
        EXPECT_EQ(names_in(pulled / "bravo"),
                  (std::vector<std::string>{"snapshot.json", "telemetry.db", "tracklist.csv"}));
        EXPECT_FALSE(fs::exists(pulled / "evil"));
        EXPECT_FALSE(fs::exists(hub / "lock"));
        expect_whole(a);
    }
}

// Files and folders of another user on the hub that the syncing user cannot
// read leave out only their device: one transfer pulls many devices, and
// the others still merge and this device publishes. On a local hub the sync
// runs as a user without an account here; over SSH the server runs every
// command as that user.
TEST_P(SyncOnEitherHub, WhatTheSyncingUserCannotReadLeavesOutOnlyItsDevice) {
    if (const std::string why = tavelark::test::accountless_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    publish_bravo();
    const std::string user = std::to_string(tavelark::test::accountless_uid);
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(work, fs::perms::owner_all | fs::perms::others_all);
    const auto give = [&](const fs::path& root) {
        (void)run_ok("/bin/chown", {"-R", user + ":" + user, root.string()});
    };
    give(hub);
    fs::create_directories(hub / "devices");
    give(hub / "devices");
    (void)run_ok("/bin/chown", {"-R", "0:0", (hub / "devices" / "bravo").string()});
    if (sshd) {
        sshd->stop();
        sshd = std::make_unique<Sshd>(
            dir / "sshd-as-user",
            fmt::format("/usr/bin/setpriv --reuid={} --regid={} --clear-groups /bin/sh -c "
                        "\"$SSH_ORIGINAL_COMMAND\"",
                        user, user));
    } else {
        if (const std::string why = tavelark::test::accountless_cannot_start(TAVELARK_CLI_PATH);
            !why.empty()) {
            GTEST_SKIP() << why;
        }
        as_accountless = true;
        give(a);
        // The shims' scripts and their state, which only their owner may use.
        give(shims.state().parent_path());
    }
    const fs::path evil = hub / "devices" / "evil";
    const std::string left_out =
        "sync: the device \"evil\" is left out: its published files cannot be merged\n";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string faults = {};
        std::string command = {};
        std::string err;          ///< the start of standard error, "{hub}" filled in
        std::string err_end = {}; ///< the end of standard error; empty: the left-out line
    };
    const Case cases[] = {
        {.name = "another user's folder",
         .make = [&] { fs::permissions(evil, fs::perms::owner_all); },
         .err = "sync: {hub}/devices/evil: this user cannot read the folder\n" + left_out},
        {.name = "a snapshot of another user",
         .make = [&] { fs::permissions(evil / "snapshot.json", fs::perms::owner_read); },
         .err =
             "sync: {hub}/devices/evil/snapshot.json: this user cannot read the file\n" + left_out},
        {.name = "a telemetry copy of another user",
         .make = [&] { fs::permissions(evil / "telemetry.db", fs::perms::owner_read); },
         .err =
             "sync: {hub}/devices/evil/telemetry.db: this user cannot read the file\n" + left_out},
        // Readable when the hub lists it, unreadable once rsync opens it.
        {.name = "a snapshot that turns unreadable as it is pulled",
         .make = [&] { give(evil); },
         .faults = "rsync:run@1",
         .command = "chmod 000 " + (evil / "snapshot.json").string(),
         .err = "sync: {hub}/devices/evil/snapshot.json: rsync could not copy it: rsync: "
                "[sender] send_files "
                "failed to open \"",
         .err_end = ": Permission denied (13)\n" + left_out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(evil);
        fs::copy(hub / "devices" / "bravo", evil, fs::copy_options::recursive);
        c.make();
        const ProcessResult r = run(hub, c.faults, c.command);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with(filled(c.err, {{"hub", hub_text(hub)}})) &&
                    r.err.ends_with(c.err_end.empty() ? left_out : c.err_end))
            << r.err;
        EXPECT_NE(r.out.find("\nfrom bravo:\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("from evil:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\npublished: the track list"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_regular_file(hub / "devices" / "alpha" / "snapshot.json"));
        EXPECT_FALSE(fs::exists(a / "sync" / "remote" / "evil"));
        EXPECT_FALSE(fs::exists(hub / "lock"));
    }
}

// A tmpfs made read-only after `devices/` was made in it, where the system
// allows mounting; unmounted when the test ends.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const fs::path& path) : path_(path) {
        fs::create_directories(path_);
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return;
        }
        mounted_ = true;
        fs::create_directories(path_ / "devices");
        ready_ = ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyFolder() {
        if (mounted_) {
            (void)::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    [[nodiscard]] bool ready() const { return ready_; }

private:
    fs::path path_;
    bool mounted_ = false;
    bool ready_ = false;
};

TEST_P(SyncOnEitherHub, AReadOnlyHubNamesTheFileSystem) {
    const fs::path root = dir / "read-only";
    const ReadOnlyFolder folder(root);
    if (!folder.ready()) {
        GTEST_SKIP() << "this test cannot mount a read-only file system here";
    }
    const ProcessResult r = run(root);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("sync: hub " + hub_text(root) + ": mkdir: ")) << r.err;
    EXPECT_NE(r.err.find("lock"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(": Read-only file system\n")) << r.err;
}

// Gives every file and folder below `root` to the unprivileged user.
void give_tree_to_accountless(const fs::path& root) {
    tavelark::test::give_to_accountless(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), tavelark::test::accountless_uid,
                           tavelark::test::accountless_uid),
                  0)
            << entry.path();
    }
}

// One bad device entry on the hub, or this device's own entry leading out of
// its folder. Another device's bad entry is left out, named with its cause,
// while bravo is merged and this device publishes (status 1); this device's
// own entry as a link is refused before anything is written on the hub, and
// nothing outside the hub changes. Rows marked `unprivileged` run the sync
// as a user without root's right to read every file.
// One test for each third of the rows, so that they run side by side.
class BadDevices : public SyncOnEitherHub {
protected:
    void rows(std::size_t part, std::size_t parts) {
        fill_alpha(a);
        fill_bravo(b);
        name_device(b, "bravo");
        ASSERT_EQ(sync(b, {"--hub=" + hub.string()}).status, 0);
        const fs::path a_start = dir / "a-start";
        const fs::path hub_start = dir / "hub-start";
        fs::copy(a, a_start, fs::copy_options::recursive);
        fs::copy(hub, hub_start, fs::copy_options::recursive);

        const fs::path devices = hub / "devices";
        const fs::path evil = devices / "evil";
        const fs::path outside = dir / "outside";
        const auto snapshot = [&](const std::string& text) {
            write_file(evil / "snapshot.json", text);
        };
        // Readable through "others" only: rsync copies it as that user, and the
        // copy keeps the mode, which leaves its owner without read permission.
        const auto unreadable = [](const fs::path& file) {
            fs::permissions(file, fs::perms::group_read | fs::perms::others_read);
        };
        const auto own_folder_outside = [&] {
            write_file(outside / "notes.txt", "notes");
            write_file(outside / "photos" / "one.jpg", "jpeg");
        };
        struct Case {
            std::string name;
            std::function<void()> make;
            /// The first line of standard error after "sync: ", "{pulled}" the
            /// pulled copy of evil, "{hub}" the hub as the sync names it.
            std::string reason;
            /// Whether this device publishes (evil left out), or fails with the
            /// reason alone.
            bool publishes = true;
            bool unprivileged = false;
        };
        const Case bad_devices[] = {
            {"a newer score board", [&] { snapshot(R"({"format": 1, "scores": {"version": 4}})"); },
             "{pulled}: score board version 4, this build knows 3 — update this device"},
            {"a score board that is an array", [&] { snapshot(R"({"format": 1, "scores": []})"); },
             "{pulled}: scores: the remote score board is version None, this merge knows 3"},
            {"a history that is a number", [&] { snapshot(R"({"format": 1, "history": 5})"); },
             "{pulled}: history: not a JSON string"},
            {"a roster that is a number", [&] { snapshot(R"({"format": 1, "players": 5})"); },
             "{pulled}: players: invalid type: integer `5`, expected struct Roster at line 1 "
             "column 1"},
            {"ratings that are a number", [&] { snapshot(R"({"format": 1, "ratings": 5})"); },
             "{pulled}: ratings: invalid type: integer `5`, expected struct Ratings at line 1 "
             "column "
             "1"},
            {"achievements that are a number",
             [&] { snapshot(R"({"format": 1, "achievements": 5})"); },
             "{pulled}: achievements: not a JSON object"},
            {"settings that are a number", [&] { snapshot(R"({"format": 1, "settings": 5})"); },
             "{pulled}: settings: not a JSON object"},
            {"an import index that is a number",
             [&] { snapshot(R"({"format": 1, "import_index": 5})"); },
             "{pulled}: import_index: not a JSON array"},
            {"a truncated snapshot", [&] { snapshot(R"({"format": 1, "players": {"pla)"); },
             "{pulled}/snapshot.json: EOF while parsing a string at line 1 column 30"},
            {"an empty snapshot", [&] { snapshot(""); },
             "{pulled}/snapshot.json: EOF while parsing a value at line 1 column 0"},
            {"a snapshot that is not UTF-8", [&] { snapshot("{\"format\": 1, \"x\": \"\xff\"}"); },
             "{pulled}/snapshot.json: stream did not contain valid UTF-8"},
            {"a telemetry copy that is a folder",
             [&] {
                 snapshot(R"({"format": 1})");
                 write_file(evil / "telemetry.db" / "x", "x");
             },
             // Judged on the hub, before anything is pulled.
             "{hub}/devices/evil/telemetry.db: not a regular file"},
            {"a snapshot that is a link to another device's",
             [&] {
                 fs::create_directories(evil);
                 fs::create_symlink(devices / "bravo" / "snapshot.json", evil / "snapshot.json");
             },
             "{hub}/devices/evil/snapshot.json: a symbolic link, which is not followed"},
            {"a snapshot that is a FIFO",
             [&] {
                 fs::create_directories(evil);
                 ASSERT_EQ(::mkfifo((evil / "snapshot.json").c_str(), 0600), 0);
             },
             "{hub}/devices/evil/snapshot.json: not a regular file"},
            {"a telemetry copy of 64 MiB of zeros",
             [&] {
                 snapshot(R"({"format": 1})");
                 write_file(evil / "telemetry.db", "");
                 fs::resize_file(evil / "telemetry.db", 64ULL << 20);
             },
             "{pulled}/telemetry.db: not a usable telemetry copy: no SQLite header: it is not a "
             "database"},
            {"a telemetry copy grown to 64 MiB past its last page",
             [&] {
                 snapshot(R"({"format": 1})");
                 fs::copy_file(devices / "bravo" / "telemetry.db", evil / "telemetry.db");
                 fs::resize_file(evil / "telemetry.db", 64ULL << 20);
             },
             "{pulled}/telemetry.db: not a usable telemetry copy: its header counts "},
            {"another program's database as the telemetry copy",
             [&] {
                 snapshot(R"({"format": 1})");
                 auto connection = tavelark::telemetry::test::raw(evil / "telemetry.db");
                 tavelark::telemetry::test::exec(connection,
                                                 "CREATE TABLE photos (id INTEGER PRIMARY KEY)");
             },
             "{pulled}/telemetry.db: not a usable telemetry copy: not a telemetry store"},
            {"a snapshot this user cannot read",
             [&] {
                 snapshot(R"({"format": 1})");
                 unreadable(evil / "snapshot.json");
             },
             "{pulled}/snapshot.json: Permission denied (os error 13)", true, true},
            {"a telemetry copy this user cannot read",
             [&] {
                 snapshot(R"({"format": 1})");
                 fs::copy_file(devices / "bravo" / "telemetry.db", evil / "telemetry.db");
                 unreadable(evil / "telemetry.db");
             },
             "{pulled}/telemetry.db: not a usable telemetry copy: Permission denied (os error 13)",
             true, true},
            {"this device's entry a link to a folder outside the hub",
             [&] {
                 own_folder_outside();
                 fs::create_directory_symlink(outside, devices / "alpha");
             },
             "the hub's entry \"devices/alpha\" for this device is a symbolic link: publishing "
             "through it would write wherever it leads; nothing was published",
             false},
            {"this device's entry a link to another device's entry",
             [&] { fs::create_directory_symlink("bravo", devices / "alpha"); },
             "the hub's entry \"devices/alpha\" for this device is a symbolic link: publishing "
             "through it would write wherever it leads; nothing was published",
             false},
            {"the devices folder a link to a folder outside the hub",
             [&] {
                 fs::copy(devices, outside, fs::copy_options::recursive);
                 fs::remove_all(devices);
                 fs::create_directory_symlink(outside, devices);
             },
             // Refused before anything is listed through it.
             "{hub}/devices: a symbolic link, which is not followed", false},
        };
        const std::string pulled = (a / "sync" / "remote" / "evil").string();
        std::vector<std::string> not_tried;
        std::size_t row = 0;
        for (const Case& c : bad_devices) {
            if (row++ % parts != part) {
                continue;
            }
            SCOPED_TRACE(c.name);
            fs::remove_all(a);
            fs::remove_all(hub);
            fs::remove_all(outside);
            fs::copy(a_start, a, fs::copy_options::recursive);
            fs::copy(hub_start, hub, fs::copy_options::recursive);
            if (c.unprivileged) {
                if (sshd) {
                    // ssh does not start for a user without an account: the
                    // merge side is the same on both hubs.
                    continue;
                }
                std::string why = tavelark::test::accountless_unavailable();
                if (why.empty()) {
                    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read |
                                                    fs::perms::others_exec);
                    why = tavelark::test::accountless_cannot_start(TAVELARK_CLI_PATH);
                }
                if (!why.empty()) {
                    not_tried.push_back(c.name + " (" + why + ")");
                    continue;
                }
                for (const fs::path& folder : {a, hub, work, dir / "shims"}) {
                    give_tree_to_accountless(folder);
                }
            }
            c.make();
            const Tree outside_before = tree(outside);
            const Tree bravo_before = tree(hub_start / "devices" / "bravo");
            const ProcessResult r = run(hub, {}, {}, c.unprivileged);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 1) << r.err;
            const std::string reason =
                "sync: " + filled(c.reason, {{"pulled", pulled}, {"hub", hub_text(hub)}});
            EXPECT_TRUE(r.err.starts_with(reason)) << r.err;
            EXPECT_FALSE(fs::exists(fs::symlink_status(hub / "lock")));
            if (c.publishes) {
                EXPECT_NE(r.err.find("\nsync: the device \"evil\" is left out: its published files "
                                     "cannot be merged\n"),
                          std::string::npos)
                    << r.err;
                // Nothing of the device left out stays here.
                EXPECT_FALSE(fs::exists(fs::symlink_status(pulled)));
                EXPECT_FALSE(fs::exists(a / "sync" / "work.db"));
                EXPECT_NE(r.out.find("\nfrom bravo:\n"), std::string::npos) << r.out;
                EXPECT_EQ(r.out.find("from evil:"), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("\npublished: the track list"), std::string::npos) << r.out;
                EXPECT_TRUE(fs::is_regular_file(devices / "alpha" / "snapshot.json"));
            } else {
                EXPECT_EQ(r.err, reason + "\n");
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(tree(outside), outside_before);
                EXPECT_TRUE(fs::is_symlink(devices / "alpha") || fs::is_symlink(devices));
            }
            // Bravo's published career is its own, whichever way alpha went.
            const fs::path bravo =
                fs::is_symlink(devices) ? outside / "bravo" : fs::path(devices / "bravo");
            EXPECT_EQ(tree(bravo), bravo_before);
            expect_whole(a);
        }
        if (!not_tried.empty()) {
            GTEST_SKIP() << "not tried as an unprivileged user: "
                         << fmt::format("{}", fmt::join(not_tried, "; "));
        }
    }
};

TEST_P(BadDevices, EachIsLeftOutAndNamedAndNoLinkIsWrittenThroughRows1Of3) {
    rows(0, 3);
}
TEST_P(BadDevices, EachIsLeftOutAndNamedAndNoLinkIsWrittenThroughRows2Of3) {
    rows(1, 3);
}
TEST_P(BadDevices, EachIsLeftOutAndNamedAndNoLinkIsWrittenThroughRows3Of3) {
    rows(2, 3);
}

INSTANTIATE_TEST_SUITE_P(Hubs, BadDevices, ::testing::Values(HubKind::Local, HubKind::Ssh),
                         [](const ::testing::TestParamInfo<HubKind>& kind) {
                             return kind.param == HubKind::Local ? "Local" : "Ssh";
                         });

// This device's data folder on a file system too small for another
// device's files: that device is left out, named with the room it needs,
// while the devices after it in the same transfer merge and this device
// publishes; nothing of it stays here.
// A device refused once its files were pulled (a sparse telemetry copy of
// 64 MiB with no header) is remembered with what the hub listed of its
// files: while that stays so, the next syncs leave it out again, saying so,
// and pull none of its files; once it publishes again (even the same bytes)
// it is pulled and judged afresh, and merged when it is whole.
TEST_P(SyncOnEitherHub, ADeviceRefusedOnceIsNotPulledAgainUntilItPublishesAgain) {
    publish_bravo();
    fill_alpha(a);
    const fs::path evil = hub / "devices" / "evil";
    write_file(evil / "snapshot.json", R"({"format": 1})");
    write_file(evil / "telemetry.db", "");
    fs::resize_file(evil / "telemetry.db", 64ULL << 20);
    // Published again as a sync publishes: a new file renamed into place.
    const auto publish_evil = [&](const fs::path& telemetry) {
        fs::copy_file(telemetry, evil / ".telemetry.db", fs::copy_options::overwrite_existing);
        fs::rename(evil / ".telemetry.db", evil / "telemetry.db");
    };
    const fs::path forged = dir / "forged.db";
    fs::copy_file(evil / "telemetry.db", forged);
    const std::string refused =
        "sync: " + (a / "sync" / "remote" / "evil" / "telemetry.db").string() +
        ": not a usable telemetry copy: no SQLite header: it is not a "
        "database";
    const std::string again = " (found at an earlier sync; the hub lists its files unchanged "
                              "since, so they were not pulled again)";
    const std::string left_out =
        "\nsync: the device \"evil\" is left out: its published files cannot be merged\n";
    struct Step {
        std::string name;
        std::function<void()> change;
        int status;
        std::string err; ///< whole; empty: none
        bool pulled;     ///< evil's files transferred
    };
    const Step steps[] = {
        {"first met", [] {}, 1, refused + left_out, true},
        {"unchanged", [] {}, 1, refused + again + left_out, false},
        {"unchanged still", [] {}, 1, refused + again + left_out, false},
        {"the same bytes published again", [&] { publish_evil(forged); }, 1, refused + left_out,
         true},
        {"unchanged after that", [] {}, 1, refused + again + left_out, false},
        {"a whole copy published",
         [&] { publish_evil(hub / "devices" / "bravo" / "telemetry.db"); }, 0, "", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const ProcessResult r = run(hub);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, step.status) << r.err;
        EXPECT_EQ(r.err, step.err);
        int transfers = 0;
        for (const auto& call : shims.calls(last_tag, "rsync")) {
            transfers += std::ranges::any_of(call, [](const std::string& arg) {
                return arg.find("/remote/evil/") != std::string::npos;
            });
        }
        EXPECT_EQ(transfers > 0, step.pulled) << transfers;
        EXPECT_NE(r.out.find("\nfrom bravo:\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("from evil:") != std::string::npos, step.status == 0) << r.out;
        // The copy of a device left out goes; a merged one's stays.
        EXPECT_EQ(fs::exists(a / "sync" / "remote" / "evil"), step.status == 0);
        expect_whole(a);
    }
}

TEST_P(SyncOnEitherHub, ADeviceThatDoesNotFitIsLeftOutAndTheOthersMerge) {
    publish_bravo();
    const tavelark::test::SmallDisk disk(a, 8 * 1024 * 1024);
    if (!disk.ready()) {
        GTEST_SKIP() << "this test cannot mount a small file system here";
    }
    name_device(a, "alpha");
    fill_alpha(a);
    // Sorted before bravo, so that the transfer stops at it first.
    const fs::path big = hub / "devices" / "big";
    fs::create_directories(big);
    fs::copy_file(hub / "devices" / "bravo" / "snapshot.json", big / "snapshot.json");
    write_file(big / "telemetry.db", std::string(16 * 1024 * 1024, 'x'));

    const ProcessResult r = run(hub);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("sync: " + hub_text(hub) +
                                  "/devices/big/telemetry.db: no room to pull it here: it needs "
                                  "16777216 bytes of disk (rsync: "))
        << r.err;
    EXPECT_NE(r.err.find("No space left on device (28))\nsync: the device \"big\" is left out: "
                         "its published files cannot be merged\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\nfrom bravo:\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("from big:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\npublished: the track list"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(hub / "devices" / "alpha" / "snapshot.json"));
    EXPECT_FALSE(fs::exists(a / "sync" / "remote" / "big"));
    EXPECT_FALSE(fs::exists(hub / "lock"));
    expect_whole(a);
}

// A SQLite database at `path` holding `bytes` of random data: a file its
// header accounts for, whatever its contents.
void write_database(const fs::path& path, std::uint64_t bytes) {
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql =
        fmt::format("CREATE TABLE t(b); INSERT INTO t VALUES (randomblob({}));", bytes);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// A device whose files come, but cost more here than this device can give
// them: its telemetry's working copy larger than the sync may write, or
// than the disk holds, or a file grown past its own limit while it comes.
// That device is left out, named with why (the room it needs where room is
// the cause), nothing of it stays here, the device after it merges and
// this device publishes.
TEST_P(SyncOnEitherHub, ADeviceThatCostsMoreThanItsRoomHereIsLeftOutAndTheOthersMerge) {
    publish_bravo();
    // Sorted before bravo, so that bravo comes after it.
    const fs::path big = hub / "devices" / "big";
    const auto publish_big = [&](std::uint64_t telemetry_bytes) {
        fs::remove_all(big);
        fs::create_directories(big);
        for (const char* file : {"snapshot.json", "tracklist.csv"}) {
            fs::copy_file(hub / "devices" / "bravo" / file, big / file);
        }
        write_database(big / "telemetry.db", telemetry_bytes);
    };
    const fs::path a_start = dir / "a-start";
    const fs::path hub_start = dir / "hub-start";
    fs::copy(a, a_start, fs::copy_options::recursive);
    fs::copy(hub, hub_start, fs::copy_options::recursive);
    const auto restore = [&] {
        for (const fs::path& folder : {a, hub}) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                fs::remove_all(entry.path());
            }
        }
        fs::copy(a_start, a, fs::copy_options::recursive);
        fs::copy(hub_start, hub, fs::copy_options::recursive);
    };
    // The hub's shell call of this sync that pulls big's track list.
    publish_big(64 * 1024);
    (void)run(hub);
    const auto calls = shims.calls(last_tag, "sh");
    const auto pulls_tracks =
        std::ranges::find_if(calls, [&](const std::vector<std::string>& call) {
            return std::ranges::find(call, "--include=/tracklist.csv") != call.end() &&
                   std::ranges::any_of(
                       call, [](const std::string& arg) { return arg.ends_with("/big/"); });
        });
    ASSERT_NE(pulls_tracks, calls.end());
    const int tracks_call = static_cast<int>(pulls_tracks - calls.begin()) + 1;

    // The sync with its files held to `blocks` of 512 bytes, writes past
    // them refused.
    const fs::path limited = dir / "limited-cli";
    const auto limit_to = [&](std::uint64_t blocks) {
        write_file(limited, fmt::format("#!/bin/sh\nulimit -S -f {} || exit 99\ntrap '' XFSZ\n"
                                        "exec {} \"$@\"\n",
                                        blocks, quote(TAVELARK_CLI_PATH)));
        fs::permissions(limited, fs::perms::owner_all);
        cli_program = limited.string();
    };
    constexpr std::uint64_t mib = 1024 * 1024;
    struct Case {
        std::string name;
        std::uint64_t telemetry_bytes; ///< big's data
        std::uint64_t limit_blocks;    ///< of the sync's files; 0: none
        std::uint64_t disk_bytes;      ///< of a file system of the data folder's own; 0: none
        bool grow_tracks;              ///< past its limit, before its transfer
        std::string err;               ///< after "sync: {hub}/devices/big/"
        std::string said = {};         ///< the end of the first line
    };
    const Case cases[] = {
        {"its working copy past the file size this sync may write", 12 * mib, 8 * mib / 512, 0,
         false, "telemetry.db: no room to pull it here: it needs ",
         " bytes of disk (File too large (os error 27))"},
        {"its working copy past the room on the disk", 5 * mib, 0, 8 * mib, false,
         "telemetry.db: no room to pull it here: it needs ",
         " bytes of disk (No space left on device (os error 28))"},
        {"its track list grown past its own limit as it comes", 64 * 1024, 0, 0, true,
         fmt::format("tracklist.csv: it grew past its limit of {} bytes while it was pulled "
                     "(rsync: [receiver] write failed on \"",
                     tracklist_max_bytes),
         "File too large (27))"},
    };
    std::vector<std::string> not_tried;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        std::optional<tavelark::test::SmallDisk> disk;
        if (c.disk_bytes > 0) {
            fs::remove_all(a);
            disk.emplace(a, c.disk_bytes);
            if (!disk->ready()) {
                not_tried.push_back(c.name + " (no small file system can be mounted here)");
                disk.reset();
                fs::copy(a_start, a, fs::copy_options::recursive);
                continue;
            }
            fs::copy(a_start, a, fs::copy_options::recursive);
        }
        publish_big(c.telemetry_bytes);
        if (c.limit_blocks > 0) {
            limit_to(c.limit_blocks);
        }
        const ProcessResult r = c.grow_tracks
                                    ? run(hub, fmt::format("sh:run@{}", tracks_call),
                                          fmt::format("truncate -s {} {}", tracklist_max_bytes + 1,
                                                      quote((big / "tracklist.csv").string())))
                                    : run(hub);
        cli_program.clear();
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string first = "sync: " + hub_text(hub) + "/devices/big/" + c.err;
        const std::string left_out =
            "sync: the device \"big\" is left out: its published files cannot be merged\n";
        const std::size_t end = r.err.find('\n');
        EXPECT_TRUE(r.err.starts_with(first) && end != std::string::npos &&
                    r.err.substr(0, end).ends_with(c.said) && r.err.substr(end + 1) == left_out)
            << r.err;
        if (c.err.ends_with("it needs ") && r.err.starts_with(first)) {
            // The room named is big's data, not less.
            const std::uint64_t needed = std::stoull(r.err.substr(first.size()));
            EXPECT_GE(needed, c.telemetry_bytes);
            EXPECT_LE(needed, c.telemetry_bytes + mib);
        }
        EXPECT_NE(r.out.find("\nfrom bravo:\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("from big:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\npublished: the track list"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_regular_file(hub / "devices" / "alpha" / "snapshot.json"));
        EXPECT_FALSE(fs::exists(a / "sync" / "remote" / "big"));
        EXPECT_FALSE(fs::exists(a / "sync" / "work.db"));
        EXPECT_FALSE(fs::exists(hub / "lock"));
        expect_whole(a);
        if (disk) {
            // The data folder leaves the small disk as it was.
            fs::copy(a, dir / "a-kept", fs::copy_options::recursive);
            for (const auto& entry : fs::directory_iterator(a)) {
                fs::remove_all(entry.path());
            }
            disk.reset();
            fs::remove_all(a);
            fs::rename(dir / "a-kept", a);
        }
    }
    if (!not_tried.empty()) {
        GTEST_SKIP() << "not tried: " << fmt::format("{}", fmt::join(not_tried, "; "));
    }
}

// What one side holds of the model `beat-this-mel`, registered by the
// stand-in program as the build's stand-in front end.
enum class Holds : std::uint8_t {
    Nothing,
    Good,    ///< the registered bytes
    Flipped, ///< the registered size, its last byte changed
    Short,   ///< a few bytes of something else
    Part,    ///< only a download's ".part" file, as a killed download leaves
};

// Makes `folder/beat-this-mel` hold `holds`, with the part file's bytes
// naming `side`.
void lay_model(const fs::path& folder, Holds holds, const std::string& good,
               const std::string& side) {
    const fs::path model = folder / "beat-this-mel" / "model.onnx";
    fs::remove_all(model.parent_path());
    switch (holds) {
    case Holds::Nothing:
        return;
    case Holds::Good:
        write_file(model, good);
        return;
    case Holds::Flipped: {
        std::string flipped = good;
        flipped.back() = static_cast<char>(flipped.back() ^ 0x5a);
        write_file(model, flipped);
        return;
    }
    case Holds::Short:
        write_file(model, "not a model from " + side);
        return;
    case Holds::Part:
        write_file(model.parent_path() / "model.onnx.part", good.substr(0, 100) + side);
        return;
    }
}

// What `folder/beat-this-mel` holds, as `lay_model` would have laid it for
// `side`; a file that is neither is told by its size.
std::string held(const fs::path& folder, const std::string& good, const std::string& side) {
    const fs::path model = folder / "beat-this-mel" / "model.onnx";
    std::string out;
    if (fs::exists(model.parent_path() / "model.onnx.part")) {
        out += read_file(model.parent_path() / "model.onnx.part") == good.substr(0, 100) + side
                   ? "own part"
                   : "a part from elsewhere";
    }
    if (!fs::exists(model)) {
        return out.empty() ? "nothing" : out;
    }
    const std::string bytes = read_file(model);
    std::string file = "short from elsewhere";
    if (bytes == good) {
        file = "good";
    } else if (bytes.size() == good.size()) {
        file = "flipped";
    } else if (bytes == "not a model from " + side) {
        file = "own short";
    }
    return out.empty() ? file : file + " + " + out;
}

TEST_P(SyncOnEitherHub, OnlyAModelThatHashesRightTravelsAndADamagedHubCopyIsReplaced) {
    cli_program = std::string(TAVELARK_TEST_BIN_DIR) + "/standin_cli";
    const std::string good = read_file(tavelark::test::standin_model("mel.onnx"));
    ASSERT_GT(good.size(), 200U);
    struct Case {
        std::string name;
        Holds here;
        Holds hub;
        std::string here_after;
        std::string hub_after;
    };
    const Case cases[] = {
        {"good here, none on the hub", Holds::Good, Holds::Nothing, "good", "good"},
        {"none here, good on the hub", Holds::Nothing, Holds::Good, "good", "good"},
        {"damaged here, none on the hub", Holds::Flipped, Holds::Nothing, "flipped", "nothing"},
        {"damaged here, good on the hub", Holds::Flipped, Holds::Good, "good", "good"},
        {"good here, damaged on the hub", Holds::Good, Holds::Flipped, "good", "good"},
        {"none here, damaged on the hub", Holds::Nothing, Holds::Flipped, "nothing", "flipped"},
        {"none here, short on the hub", Holds::Nothing, Holds::Short, "nothing", "own short"},
        {"damaged on both sides", Holds::Short, Holds::Flipped, "own short", "flipped"},
        {"parts on both sides", Holds::Part, Holds::Part, "own part", "own part"},
        {"a part here, good on the hub", Holds::Part, Holds::Good, "good + own part", "good"},
        {"good here, a part on the hub", Holds::Good, Holds::Part, "good", "good + own part"},
    };
    const fs::path root = dir / "model-hub";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        lay_model(a / "models", c.here, good, "here");
        lay_model(root / "models", c.hub, good, "hub");
        const ProcessResult r = run(root);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\nmodels: carried (existing files kept)\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(held(a / "models", good, "here"), c.here_after);
        // The hub's own part file is "own part" to it; what it holds after is
        // read as the hub laid it.
        EXPECT_EQ(held(root / "models", good, "hub"), c.hub_after);
        // Nothing else travels: no other model, and nothing is left aside.
        EXPECT_FALSE(fs::exists(a / "models" / ".sync-incoming"));
        for (const auto& entry : fs::recursive_directory_iterator(root / "models")) {
            EXPECT_TRUE(entry.path().parent_path().filename() == "beat-this-mel" ||
                        entry.path().filename() == "beat-this-mel")
                << entry.path();
        }
    }
}

TEST_P(SyncOnEitherHub, AModelThatHashesRightOnBothSidesIsNeverCopiedAgain) {
    cli_program = std::string(TAVELARK_TEST_BIN_DIR) + "/standin_cli";
    const std::string good = read_file(tavelark::test::standin_model("mel.onnx"));
    const fs::path root = dir / "model-hub";
    lay_model(a / "models", Holds::Good, good, "here");
    lay_model(root / "models", Holds::Good, good, "hub");
    const fs::path here = a / "models" / "beat-this-mel" / "model.onnx";
    const fs::path there = root / "models" / "beat-this-mel" / "model.onnx";
    struct stat here_before {};
    struct stat there_before {};
    ASSERT_EQ(::stat(here.c_str(), &here_before), 0);
    ASSERT_EQ(::stat(there.c_str(), &there_before), 0);
    const ProcessResult r = run(root);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat here_after {};
    struct stat there_after {};
    ASSERT_EQ(::stat(here.c_str(), &here_after), 0);
    ASSERT_EQ(::stat(there.c_str(), &there_after), 0);
    EXPECT_EQ(here_after.st_ino, here_before.st_ino);
    EXPECT_EQ(there_after.st_ino, there_before.st_ino);
    EXPECT_EQ(read_file(there), good);
}

// The hub's models folder, a model's folder and the lock are never entered
// through a link: the sync says which link it refused, no model comes from
// the folder the link leads to, and that folder keeps its files.
TEST_P(SyncOnEitherHub, NeitherAModelsFolderNorTheLockIsEnteredThroughALink) {
    cli_program = std::string(TAVELARK_TEST_BIN_DIR) + "/standin_cli";
    const std::string good = read_file(tavelark::test::standin_model("mel.onnx"));
    const fs::path outside = dir / "outside";
    struct Case {
        std::string entry;
        Holds here;
        std::string err;
    };
    const std::vector<Case> cases{
        {"models", Holds::Good, "{hub}/models: a symbolic link, which is not followed"},
        {"models", Holds::Nothing, "{hub}/models: a symbolic link, which is not followed"},
        {"models/beat-this-mel", Holds::Good,
         "{hub}/models/beat-this-mel: a symbolic link, which is not followed"},
        {"models/beat-this-mel", Holds::Nothing,
         "{hub}/models/beat-this-mel: a symbolic link, which is not followed"},
        {"lock", Holds::Nothing, "{hub}/lock: a symbolic link, which is not followed"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const fs::path root = dir / fmt::format("link-hub-{}", ++n);
        fs::remove_all(outside);
        write_file(outside / "notes.txt", "notes");
        // A good model where a link to a model's folder leads.
        write_file(outside / "model.onnx", good);
        lay_model(a / "models", c.here, good, "here");
        fs::create_directories((root / c.entry).parent_path());
        fs::create_directory_symlink(outside, root / c.entry);
        const ProcessResult r = run(root);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(filled(c.err, {{"hub", hub_text(root)}}) + "\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(tree(outside), (Tree{{"notes.txt", "notes"}, {"model.onnx", good}}));
        EXPECT_EQ(held(a / "models", good, "here"), c.here == Holds::Good ? "good" : "nothing");
        EXPECT_TRUE(fs::is_symlink(root / c.entry));
    }
}

// A folder of the hub swapped for a link to a copy of it outside the hub
// just before the step that works in it (the pull, the publication of the
// files or of the snapshot, the release of the lock): the step refuses the
// link and names it, nothing of the copy is merged, and nothing in it is
// made, written or removed.
TEST_P(SyncOnEitherHub, AFolderSwappedForALinkDuringTheRunIsNeitherReadNorWritten) {
    publish_bravo();
    const fs::path a_start = dir / "a-start";
    const fs::path hub_start = dir / "hub-start";
    fs::copy(a, a_start, fs::copy_options::recursive);
    fs::copy(hub, hub_start, fs::copy_options::recursive);
    const fs::path outside = dir / "outside";
    const auto restore = [&] {
        for (const fs::path& folder : {a, hub, outside}) {
            fs::remove_all(folder);
        }
        fs::copy(a_start, a, fs::copy_options::recursive);
        fs::copy(hub_start, hub, fs::copy_options::recursive);
    };

    // The hub calls of a clean run: the pull starts rsync, one for each of
    // bravo's files, each file sent (the track list first, the snapshot
    // last) is written by a shell of its own, the release is the last.
    const ProcessResult clean = run(hub);
    ASSERT_EQ(clean.status, 0) << clean.err;
    const auto calls = shims.calls(last_tag, shell());
    const auto calls_with = [&](const std::string& text) {
        std::vector<int> found;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (std::ranges::any_of(calls[i], [&](const std::string& arg) {
                    return arg.find(text) != std::string::npos;
                })) {
                found.push_back(static_cast<int>(i) + 1);
            }
        }
        return found;
    };
    const std::vector<int> pulls = calls_with(sshd ? "--server" : "exec rsync");
    const std::vector<int> writes = calls_with("hub_write '");
    ASSERT_EQ(pulls.size(), 3U);
    ASSERT_GE(writes.size(), 2U);
    const int release = last_hub_call(calls);

    const std::string own_entry = "the hub's entry \"{entry}\" for this device is a symbolic link: "
                                  "publishing through it would write wherever it leads; nothing "
                                  "was published\n";
    struct Case {
        std::string name;
        std::string folder; ///< inside the hub
        int call;           ///< of the hub's shell, before which it is swapped
        int status;
        std::string err;           ///< standard error or, ending in "…", its start
        bool once_entered = false; ///< swapped within that call, once it entered
                                   ///< `devices` and before it enters `devices/bravo`
    };
    const Case cases[] = {
        {"devices, before the pull", "devices", pulls[0], 1,
         "sync: {hub}/devices: a symbolic link, which is not followed\n"},
        {"another device's entry, before the pull", "devices/bravo", pulls[0], 1,
         "sync: the hub's device entry \"bravo\" is a symbolic link; left out\n"},
        // The pull stands in the folder it entered, now moved aside: the
        // link refused is the one in its place.
        {"devices, once the pull entered it", "devices", pulls[0], 1,
         "sync: {hub}/devices: a symbolic link, which is not followed\n", true},
        {"this device's entry, before its files go", "devices/alpha", writes.front(), 1,
         "sync: " + filled(own_entry, {{"entry", "devices/alpha"}})},
        {"this device's entry, before its snapshot goes", "devices/alpha", writes.back(), 1,
         "sync: " + filled(own_entry, {{"entry", "devices/alpha"}})},
        {"devices, before the snapshot goes", "devices", writes.back(), 1,
         "sync: " + filled(own_entry, {{"entry", "devices"}})},
        {"the lock, before its release", "lock", release, 1,
         "sync: the hub lock was left in place ({hub}/lock: a symbolic link, which is not "
         "followed); it becomes stale at …"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        const fs::path folder = hub / c.folder;
        const fs::path aside = hub / (c.folder + ".aside");
        const fs::path copy = outside / "copy";
        const std::string swap = fmt::format(
            "mkdir -p '{0}' && cp -R '{1}' '{2}' && mv '{1}' '{3}' && ln -s '{2}' '{1}'",
            outside.string(), folder.string(), copy.string(), aside.string());
        // Within the call, the hub's shell (bash, told of the hook by its
        // start-up file) swaps it as it is about to enter bravo's entry.
        const std::string hook = fmt::format(
            "cd() {{ if [ \"$2\" = ./bravo ] && [ ! -L '{}' ]; then {}; fi; command cd \"$@\"; }}",
            folder.string(), swap);
        const ProcessResult r = c.once_entered
                                    ? run(hub, fmt::format("{}:env@{}", shell(), c.call), hook)
                                    : run(hub, fmt::format("{}:run@{}", shell(), c.call), swap);
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(fs::is_symlink(folder)) << "not swapped: " << r.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string err = filled(c.err, {{"hub", hub_text(hub)}});
        if (err.ends_with("…")) {
            EXPECT_TRUE(r.err.starts_with(err.substr(0, err.size() - std::string("…").size())))
                << r.err;
        } else {
            EXPECT_EQ(r.err, err);
        }
        // Nothing of bravo came through the link: it is merged from the
        // hub's own entry or not at all.
        if (c.call == pulls[0]) {
            EXPECT_EQ(r.out.find("from bravo:"), std::string::npos) << r.out;
        }
        // The copy holds what the folder held when it was swapped: nothing
        // was made, written or removed in it.
        EXPECT_EQ(tree(copy), tree(aside));
        expect_whole(a);
    }
}

// A folder of the hub swapped for a link to a copy of it outside the hub
// after the shell that writes a file entered it, just before the file's
// bytes arrive (the hub's `cat`): the bytes go into the folder entered,
// wherever it lies now, whole and under their own name; the copy outside
// stays as it was; a later step that enters the folder refuses the link
// and names it.
TEST_P(SyncOnEitherHub, AFolderSwappedForALinkWhileAFileIsWrittenReceivesNothing) {
    cli_program = std::string(TAVELARK_TEST_BIN_DIR) + "/standin_cli";
    const std::string good = read_file(tavelark::test::standin_model("mel.onnx"));
    fill_alpha(a);
    lay_model(a / "models", Holds::Good, good, "here");
    const fs::path a_start = dir / "a-start";
    fs::copy(a, a_start, fs::copy_options::recursive);
    const fs::path outside = dir / "outside";
    const auto restore = [&] {
        for (const fs::path& folder : {a, hub, outside}) {
            fs::remove_all(folder);
        }
        fs::copy(a_start, a, fs::copy_options::recursive);
    };

    // The files a clean run writes, one `cat` each: the telemetry copy, the
    // track list, the snapshot, the model.
    const ProcessResult clean = run(hub);
    ASSERT_EQ(clean.status, 0) << clean.err;
    ASSERT_EQ(shims.count(last_tag, "cat"), 4);
    const std::string tracklist = read_file(hub / "devices" / "alpha" / "tracklist.csv");

    const std::string own_entry = "sync: the hub's entry \"{entry}\" for this device is a symbolic "
                                  "link: publishing through it would write wherever it leads; "
                                  "nothing was published\n";
    struct Case {
        std::string name;
        std::string folder; ///< inside the hub
        int cat;            ///< the call of `cat` before which it is swapped
        std::string file;   ///< what that call writes, inside the folder
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"devices, while the telemetry copy is written", "devices", 1, "alpha/telemetry.db", 1,
         filled(own_entry, {{"entry", "devices"}})},
        {"this device's entry, while the track list is written", "devices/alpha", 2,
         "tracklist.csv", 1, filled(own_entry, {{"entry", "devices/alpha"}})},
        {"devices, while the snapshot is written", "devices", 3, "alpha/snapshot.json", 0, ""},
        {"models, while a model is written", "models", 4, "beat-this-mel/model.onnx", 0, ""},
        {"a model's folder, while its model is written", "models/beat-this-mel", 4, "model.onnx", 0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        const fs::path folder = hub / c.folder;
        const fs::path aside = hub / (c.folder + ".aside");
        const fs::path copy = outside / "copy";
        const fs::path witness = outside / "witness";
        const std::string swap = fmt::format(
            "mkdir -p '{0}' && cp -R '{1}' '{2}' && cp -R '{1}' '{3}' && "
            "mv '{1}' '{4}' && ln -s '{2}' '{1}'",
            outside.string(), folder.string(), copy.string(), witness.string(), aside.string());
        const ProcessResult r = run(hub, fmt::format("cat:run@{}", c.cat), swap);
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(fs::is_symlink(folder)) << "not swapped: " << r.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        // Nothing was made, written or removed through the link.
        EXPECT_EQ(tree(copy), tree(witness));
        // The file is whole in the folder the shell entered, and no
        // temporary stays there.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(aside / c.file)));
        if (c.file.ends_with("tracklist.csv")) {
            EXPECT_EQ(read_file(aside / c.file), tracklist);
        }
        if (c.file.ends_with("model.onnx")) {
            EXPECT_EQ(read_file(aside / c.file), good);
        }
        for (const auto& [name, held_bytes] : tree(aside)) {
            EXPECT_FALSE(fs::path(name).filename().string().starts_with(".")) << name;
        }
        expect_whole(a);
    }
}

// A file whose bytes reach the hub cut short (a connection lost midway)
// never replaces the hub's copy, and leaves no temporary: the sync fails
// naming the file and how much of it came.
TEST_P(SyncOnEitherHub, AFileCutShortNeverReplacesTheHubsCopy) {
    cli_program = std::string(TAVELARK_TEST_BIN_DIR) + "/standin_cli";
    const std::string good = read_file(tavelark::test::standin_model("mel.onnx"));
    lay_model(a / "models", Holds::Good, good, "here");
    const ProcessResult first = run(hub);
    ASSERT_EQ(first.status, 0) << first.err;
    struct Case {
        std::string name;
        int cat;          ///< the call of `cat` cut short: the track list, the snapshot, the model
        std::string file; ///< inside the hub
        std::uint64_t size;
    };
    const Case cases[] = {
        {"the track list", 1, "devices/alpha/tracklist.csv",
         fs::file_size(hub / "devices" / "alpha" / "tracklist.csv")},
        {"a model whose hub copy is damaged", 3, "models/beat-this-mel/model.onnx", good.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_model(hub / "models", Holds::Flipped, good, "hub");
        const fs::path file = hub / c.file;
        const std::string before = read_file(file);
        struct stat seen {};
        ASSERT_EQ(::stat(file.c_str(), &seen), 0);
        const ProcessResult r = run(hub, fmt::format("cat:short@{}", c.cat));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, fmt::format("sync: {}/{}: the hub received 10 of its {} bytes; its file "
                                     "there was kept\n",
                                     hub_text(hub), c.file, c.size));
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, seen.st_ino);
        EXPECT_EQ(read_file(file), before);
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        }
        expect_whole(a);
    }
}

// The hub's telemetry copy keeps the time of the copy sent, to the second,
// so that the next sync knows it current and sends it no more (the first
// file written is the telemetry copy).
TEST_P(SyncOnEitherHub, ATelemetryCopyKeepsItsTimeAndIsNotSentAgain) {
    fill_alpha(a);
    const fs::path copy = hub / "devices" / "alpha" / "telemetry.db";
    const auto sent_copy = [&] {
        int sent = 0;
        for (const auto& call : shims.calls(last_tag, shell())) {
            sent += call.back().find("telemetry.db") != std::string::npos &&
                            call.back().find("hub_write '") != std::string::npos
                        ? 1
                        : 0;
        }
        return sent;
    };
    // The copy reaches the hub in a later second than it was made: the
    // hub's time is the copy's, not the write's.
    ASSERT_EQ(run(hub, "cat:run@1", "sleep 1.2").status, 0);
    EXPECT_EQ(sent_copy(), 1);
    struct stat first {};
    ASSERT_EQ(::stat(copy.c_str(), &first), 0);
    const ProcessResult again = run(hub);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(sent_copy(), 0);
    struct stat second {};
    ASSERT_EQ(::stat(copy.c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_mtime, first.st_mtime);
}

// This device's entry ends a mirror of what it publishes: every other
// entry goes by its name, a link as a link and a folder without following
// a link in it, also a folder in the place of a published file; nothing
// outside the hub is touched.
TEST_P(SyncOnEitherHub, ThisDevicesEntryIsClearedByNameWithoutFollowingALink) {
    const fs::path entry = hub / "devices" / "alpha";
    const fs::path outside = dir / "outside";
    write_file(outside / "keep.txt", "keep");
    fs::create_directories(outside / "folder");
    write_file(outside / "folder" / "inner.txt", "inner");
    fs::create_directories(entry / "tracklist.csv");
    write_file(entry / "tracklist.csv" / "old.csv", "old");
    fs::create_directory_symlink(outside / "folder", entry / "tracklist.csv" / "linked");
    fs::create_symlink(outside / "keep.txt", entry / "telemetry.db");
    fs::create_directory_symlink(outside, entry / "notes");
    fs::create_directories(entry / "-extra");
    fs::create_directory_symlink(outside / "folder", entry / "-extra" / "linked");
    write_file(entry / ".tracklist.csv.0123456789abcdef", "a stopped write");
    write_file(entry / "..odd", "odd");
    const Tree before = tree(outside);
    const ProcessResult r = run(hub);
    ASSERT_EQ(r.status, 0) << r.err;
    // No telemetry store here: no copy of one stays on the hub.
    std::vector<std::string> names;
    for (const auto& found : fs::directory_iterator(entry)) {
        names.push_back(found.path().filename().string());
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"snapshot.json", "tracklist.csv"}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry / "tracklist.csv")));
    EXPECT_EQ(tree(outside), before);
}

// Another machine's fresh owner line, as its sync writes it now.
std::string bravo_line_now() {
    return fmt::format("bravo {} elsewhere 1\n",
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

// What a sync refused by the owner line `line` says.
std::string held_by(const std::string& line) {
    const std::string shown = line.substr(0, line.size() - 1);
    const std::string stamp = shown.substr(6, shown.find(' ', 6) - 6);
    return "sync: another sync holds the hub (" + shown + "); it becomes stale at " +
           core::iso_utc(std::stoull(stamp) + 1'800'000) + "\n";
}

// The process id of a process of this machine that has ended.
std::int64_t ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    (void)::waitpid(child, &status, 0);
    return child;
}

// Whether a process of this machine has the pipe `pipe` ("pipe:[<inode>]")
// open for reading.
bool pipe_has_reader(const std::string& pipe) {
    // Processes come and go meanwhile: a folder of /proc that goes while it
    // is read ends its own walk, never the test.
    std::error_code ec;
    for (fs::directory_iterator process("/proc", ec), end; !ec && process != end;
         process.increment(ec)) {
        const std::string pid = process->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code gone;
        for (fs::directory_iterator fd(process->path() / "fd", gone); !gone && fd != end;
             fd.increment(gone)) {
            std::error_code unread;
            if (fs::read_symlink(fd->path(), unread).string() != pipe) {
                continue;
            }
            // A process that ended meanwhile has no fdinfo left to read.
            std::ifstream info(process->path() / "fdinfo" / fd->path().filename());
            for (std::string line; std::getline(info, line);) {
                if (line.starts_with("flags:") &&
                    (std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE) != O_WRONLY) {
                    return true;
                }
            }
        }
    }
    return false;
}

// The parent of the process `pid`; 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
    std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("PPid:")) {
            return static_cast<pid_t>(std::stol(line.substr(5)));
        }
    }
    return 0;
}

// Waits, a minute at most, until nothing reads the answers of the hub's
// shell that `pid` runs in: the standard output of the first of `pid` and
// its forebears that writes to a pipe (a shell running an outside program
// with its output elsewhere keeps its own aside meanwhile).
bool answers_undeliverable(pid_t pid) {
    std::string pipe;
    for (pid_t at = pid; at > 1 && pipe.empty(); at = parent_of(at)) {
        std::error_code ec;
        const std::string out =
            fs::read_symlink(fs::path("/proc") / std::to_string(at) / "fd" / "1", ec).string();
        if (out.starts_with("pipe:")) {
            pipe = out;
        }
    }
    if (pipe.empty()) {
        return false;
    }
    for (int i = 0; i < 1200; ++i) {
        if (!pipe_has_reader(pipe)) {
            return true;
        }
        ::usleep(50'000);
    }
    return false;
}

// A take whose answer cannot be delivered, held at its start while its run
// goes away (killed outright, with a local hub; its connection cut, over
// SSH), goes on within its deadline once let go, then takes back the line
// and the `lock/` it made: no lock of that run ever stays on the hub, and
// the next device's sync holds it at once.
TEST_P(SyncOnEitherHub, ATakeWhoseAnswerCannotBeDeliveredTakesBackItsLock) {
    // Bounds the held take is well within, however long a busy machine
    // takes to end the run and let the hub's sshd go: it goes on, and only
    // the answer fails (a take past its deadline would take back its lock
    // before writing its line, which is another case).
    const LockBoundsForTest bounds(*this, {.run_wait = std::chrono::milliseconds(630'000),
                                           .deadline = std::chrono::seconds(600),
                                           .own_wait = std::chrono::seconds(1),
                                           .empty_wait = std::chrono::seconds(1),
                                           .turn_wait = std::chrono::seconds(1)});
    publish_bravo();
    const fs::path gate = dir / "gate";
    const fs::path fired = dir / "fired";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const fs::path shell_pid = dir / "shell-pid";
    // Over SSH the run's shared connection (its ssh processes name their
    // private folder, "tavelark-ssh-<pid of the sync>-…") is killed: the
    // connection is cut, and the hub's shell lives on. Its answer is
    // undeliverable only once the hub's sshd, too, has let go of it.
    const std::string go_away =
        sshd ? "for p in /proc/[0-9]*; do\n"
               "  [ \"$(cat \"$p/comm\" 2>/dev/null)\" = ssh ] || continue\n"
               "  case $(tr '\\0' ' ' <\"$p/cmdline\" 2>/dev/null) in\n"
               "    *\"tavelark-ssh-$TAVELARK_SHIM_PARENT-\"*) kill -KILL \"${p#/proc/}\" ;;\n"
               "  esac\n"
               "done\n"
             : "kill -KILL \"$TAVELARK_SHIM_PARENT\"\n";
    step_hook = dir / "step-hook";
    write_file(*step_hook,
               fmt::format("#!/bin/sh\nprintf '%s\\n' \"$*\" >>'{}'\n"
                           "[ \"$*\" = 'take start' ] && mkdir '{}' 2>/dev/null || exit 0\n"
                           "echo \"$PPID\" >'{}'\n{}read -r _ <'{}'\n",
                           steps_log.string(), fired.string(), shell_pid.string(), go_away,
                           gate.string()));
    fs::permissions(*step_hook, fs::perms::owner_all);
    const ProcessResult r = run(hub);
    EXPECT_NE(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(fired)) << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(hub / "lock")));
    ASSERT_TRUE(answers_undeliverable(std::stoi(read_file(shell_pid))))
        << "the take's answer is still read";

    // Let go once the run has ended: the take goes on to its end.
    bool opened = false;
    for (int i = 0; i < 1200 && !opened; ++i) {
        core::FileDescriptor writer(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        opened = writer.is_open();
        if (!opened) {
            ::usleep(50'000);
        }
    }
    ASSERT_TRUE(opened) << "nothing waits at the gate";
    ASSERT_TRUE(wait_for_line(steps_log, "take undone"))
        << fmt::format("{}", fmt::join(steps_seen(), ", "));
    const std::vector<std::string> took = steps_seen();
    EXPECT_NE(std::ranges::find(took, "take owner-written"), took.end())
        << fmt::format("{}", fmt::join(took, ", "));
    EXPECT_FALSE(fs::exists(fs::symlink_status(hub / "lock")));

    step_hook.reset();
    const ProcessResult other = bravo_sync();
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.err, "");
}

// A take acts only in the `lock/` it made: that folder removed while the
// take is held between making it and writing its line, and another
// machine's lock put in its place (as after a break of a lock without an
// owner line and another's take), the take answers what it finds there:
// the other machine's lock stays as it is, and this sync is refused.
TEST_P(SyncOnEitherHub, ATakeActsOnlyInTheLockItMade) {
    const fs::path lock = hub / "lock";
    const fs::path fired = dir / "fired";
    step_hook = dir / "step-hook";
    for (const std::string step : {"lock-made", "owner-staged"}) {
        SCOPED_TRACE(step);
        fs::remove_all(hub);
        fs::remove_all(fired);
        const std::string line = bravo_line_now();
        write_file(dir / "bravo-owner", line);
        write_file(*step_hook,
                   fmt::format("#!/bin/sh\n[ \"$*\" = 'take {}' ] && mkdir '{}' 2>/dev/null || "
                               "exit 0\nrm -rf '{}' && mkdir '{}' && cp '{}' '{}/owner'\n",
                               step, fired.string(), lock.string(), lock.string(),
                               (dir / "bravo-owner").string(), lock.string()));
        fs::permissions(*step_hook, fs::perms::owner_all);
        const ProcessResult r = run(hub);
        ASSERT_TRUE(fs::exists(fired)) << r.err;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, held_by(line));
        EXPECT_EQ(read_file(lock / "owner"), line);
        EXPECT_EQ(names_in(lock), std::vector<std::string>{"owner"});
    }
    // Another take's `lock/`, made in place of this take's and not yet
    // written, is no more this take's than a written one: it stays empty.
    SCOPED_TRACE("an empty lock/ in its place");
    fs::remove_all(hub);
    fs::remove_all(fired);
    write_file(*step_hook,
               fmt::format("#!/bin/sh\n[ \"$*\" = 'take lock-made' ] && mkdir '{}' 2>/dev/null || "
                           "exit 0\nrm -rf '{}' && mkdir '{}'\n",
                           fired.string(), lock.string(), lock.string()));
    fs::permissions(*step_hook, fs::perms::owner_all);
    const ProcessResult r = run(hub);
    ASSERT_TRUE(fs::exists(fired)) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("no owner line"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(lock));
    EXPECT_EQ(names_in(lock), std::vector<std::string>{});
}

// A `lock/.breaking` whose mark names a run of this device on this machine
// whose process no longer exists (its command killed outright) is cleared
// at once by this machine's next sync, whatever command made it, in any
// lock: a stale lock is then broken and taken, a fresh one of another's
// stays and refuses. A `.breaking` of a live process, or of another
// device's run, is another command's: waited out, it stays, and the sync
// names it and when it turns stale.
TEST_P(SyncOnEitherHub, ABreakingLeftByAStoppedRunOfThisMachineIsClearedAtOnce) {
    const LockBoundsForTest bounds(*this, short_lock_bounds);
    const fs::path lock = hub / "lock";
    const std::string tag = fmt::format("{:016x}", core::fnv1a64(sync::this_host()));
    const std::string dead = fmt::format("alpha-{}-18bcfe56800-{}", ended_pid(), tag);
    const std::string cleared =
        "sync: removing the lock/.breaking that a stopped sync of this machine left\n";
    const std::string fresh = bravo_line_now();
    const auto in_the_way = [&](const std::string& holds) {
        return "sync: lock/.breaking on the hub stays in the way (another sync's command on the "
               "lock; the lock holds " +
               holds + "); it becomes stale at " + breaking_stale_at(lock / ".breaking") +
               " by the hub's clock\n";
    };
    struct Case {
        std::string name;
        std::string owner;
        std::string mark; ///< empty: a break of this device killed outright makes it
        bool clears;
    };
    const Case cases[] = {
        {"a break killed outright once it marked its .breaking", stale_line, "", true},
        {"a stopped run's .breaking in another machine's fresh lock", fresh, dead, true},
        {"a live process's .breaking", stale_line,
         fmt::format("alpha-{}-18bcfe56800-{}", ::getpid(), tag), false},
        {"another device's stopped run", stale_line,
         fmt::format("bravo-{}-18bcfe56800-{}", ended_pid(), tag), false},
        {"a stopped run of another machine", stale_line,
         fmt::format("alpha-{}-18bcfe56800-{}", ended_pid(), std::string(16, '0')), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(hub);
        write_file(lock / "owner", c.owner);
        if (c.mark.empty()) {
            step_hook = dir / "step-hook";
            write_file(*step_hook, "#!/bin/sh\n[ \"$*\" = 'break breaking-marked' ] || exit 0\n"
                                   "kill -KILL \"$TAVELARK_SHIM_PARENT\" \"$PPID\"\n");
            fs::permissions(*step_hook, fs::perms::owner_all);
            const ProcessResult killed = run(hub);
            step_hook.reset();
            EXPECT_NE(killed.status, 0) << killed.err;
            ASSERT_EQ(names_in(lock / ".breaking").size(), 1U);
            ASSERT_TRUE(names_in(lock / ".breaking")[0].starts_with("alpha-"));
        } else {
            fs::create_directories(lock / ".breaking" / c.mark);
        }
        const std::string shown = c.owner.substr(0, c.owner.size() - 1);
        const ProcessResult r = run(hub);
        if (!c.clears) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, "sync: breaking a stale lock (x 0)\n" + in_the_way("x 0"));
            EXPECT_EQ(names_in(lock / ".breaking"), std::vector<std::string>{c.mark});
        } else if (c.owner == stale_line) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "sync: breaking a stale lock (x 0)\n" + cleared);
            EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, cleared + held_by(c.owner));
            EXPECT_EQ(names_in(lock), std::vector<std::string>{"owner"});
            EXPECT_EQ(read_file(lock / "owner"), c.owner);
        }
    }
}

// A break that meets another command's `lock/.breaking` waits it out, as a
// release or renewal does, then decides: gone within the wait, the stale
// lock is broken and taken; the lock replaced meanwhile by another
// machine's (which broke it, took it and is renewing it), this sync is
// refused by that holder; staying, the sync names `lock/.breaking` and the
// time it turns stale by the hub's clock.
TEST_P(SyncOnEitherHub, ABreakWaitsOutAnotherCommandsBreaking) {
    const LockBoundsForTest bounds(*this, short_lock_bounds);
    const fs::path lock = hub / "lock";
    const fs::path fired = dir / "fired";
    const std::string fresh = bravo_line_now();
    write_file(dir / "bravo-owner", fresh);
    struct Case {
        std::string name;
        std::string at_start; ///< run at the break's start, in the hub's folder
        std::string waiting;  ///< run at each second of its wait
    };
    const Case cases[] = {
        {"gone within the wait", "mkdir -p lock/.breaking/bravo-1-1a", "rm -rf lock/.breaking"},
        {"the lock broken, taken and renewed meanwhile by another machine",
         "rm -rf lock && mkdir -p lock/.breaking/bravo-1-1b && cp '" +
             (dir / "bravo-owner").string() + "' lock/owner",
         ":"},
        {"staying", "mkdir -p lock/.breaking/bravo-1-1a", ":"},
    };
    step_hook = dir / "step-hook";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(hub);
        fs::remove_all(fired);
        write_file(lock / "owner", stale_line);
        write_file(*step_hook, fmt::format("#!/bin/sh\ncd '{}' || exit 0\ncase \"$1 $2\" in\n"
                                           "'break start') mkdir '{}' 2>/dev/null && {{ {}; }} ;;\n"
                                           "'break waiting') {} ;;\nesac\n",
                                           hub.string(), fired.string(), c.at_start, c.waiting));
        fs::permissions(*step_hook, fs::perms::owner_all);
        const ProcessResult r = run(hub);
        ASSERT_TRUE(fs::exists(fired)) << r.err;
        const std::string broke = "sync: breaking a stale lock (x 0)\n";
        if (c.name == "gone within the wait") {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, broke);
            EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
        } else if (c.name == "staying") {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, broke +
                                 "sync: lock/.breaking on the hub stays in the way (another "
                                 "sync's command on the lock; the lock holds x 0); it becomes "
                                 "stale at " +
                                 breaking_stale_at(lock / ".breaking") + " by the hub's clock\n");
            EXPECT_EQ(read_file(lock / "owner"), stale_line);
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, broke + held_by(fresh));
            EXPECT_EQ(read_file(lock / "owner"), fresh);
            EXPECT_EQ(names_in(lock / ".breaking"), std::vector<std::string>{"bravo-1-1b"});
        }
    }
}

// What lock commands cut short long ago moved aside is removed by any
// sync, once it is older than the stale age by the hub's clock; a fresh
// one may be a command's at work, and stays.
TEST_P(SyncOnEitherHub, WhatCommandsCutShortMovedAsideIsRemovedOnceStale) {
    std::vector<std::string> old;
    std::vector<std::string> young;
    for (const std::string kind : {"broken", "released", "dropped", "cleared"}) {
        old.push_back("lock." + kind + "-bravo-1-1a");
        young.push_back("lock." + kind + "-bravo-2-2b");
    }
    for (const std::string& name : old) {
        write_file(hub / name / "owner", "bravo 1\n");
        fs::create_directories(hub / name / ".breaking" / "bravo-1-1a");
        age(hub / name, std::chrono::minutes(31));
    }
    for (const std::string& name : young) {
        write_file(hub / name / "owner", "bravo 2\n");
    }
    const ProcessResult r = run(hub);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> kept;
    for (const std::string& name : names_in(hub)) {
        if (name.starts_with("lock.")) {
            kept.push_back(name);
        }
    }
    std::ranges::sort(young);
    EXPECT_EQ(kept, young);
}

INSTANTIATE_TEST_SUITE_P(Hubs, SyncOnEitherHub, ::testing::Values(HubKind::Local, HubKind::Ssh),
                         [](const ::testing::TestParamInfo<HubKind>& kind) {
                             return kind.param == HubKind::Local ? "Local" : "Ssh";
                         });

// Every entry of `devices/` is judged on the hub, without following it, by
// one rule for both kinds of hub; only folders with a snapshot are pulled,
// all in one transfer, however many folders hold none.
// Every command of a sync to an SSH hub, each transfer of each device's
// files among them, goes through one connection, which ends with the sync:
// nothing of it stays in the folder it was made in.
TEST_F(SyncOverSsh, ASyncMakesOneConnectionWhateverTheNumberOfDevices) {
    fill_bravo(b);
    name_device(b, "bravo");
    const std::string hub_text = "hubhost:" + hub.string();
    ASSERT_EQ(remote_sync(b, hub_text).status, 0);
    for (int i = 0; i < 8; ++i) {
        fs::copy(hub / "devices" / "bravo", hub / "devices" / fmt::format("copy-{}", i),
                 fs::copy_options::recursive);
    }
    fill_alpha(a);
    name_device(a, "alpha");
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    for (const char* sync_run : {"first", "second"}) {
        SCOPED_TRACE(sync_run);
        ShimRun shim = over_ssh();
        shim.tag = sync_run;
        last_tag = shim.tag;
        auto options = shims.options(shim, work);
        options.env["TMPDIR"] = tmp.string();
        options.deadline_s = 300;
        const int before = sshd.connections();
        const ProcessResult r = tavelark::test::run_cli(args(a, {"--hub=" + hub_text}), options);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sshd.connections() - before, 1);
        // Nine devices of three files each, each file its own transfer.
        EXPECT_GE(shims.count(last_tag, "ssh"), 27);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// A sync killed outright runs no release: its private folder for the shared
// connection stays in the temporary folder, with the socket of a connection
// that outlives it when it had one. The next sync of this user on this
// machine clears it as a leftover of a dead run; a live run's folder and
// another machine's stay.
TEST_F(SyncOverSsh, TheFolderOfASyncKilledOutrightIsClearedByTheNext) {
    fill_alpha(a);
    name_device(a, "alpha");
    const std::string hub_text = "hubhost:" + hub.string();
    const fs::path tmp = dir / "tmp";
    struct Case {
        std::string name;
        std::string fault;
    };
    const Case cases[] = {
        {"before the connection is set up", "ssh:kill@1"},
        {"while its connection runs", "ssh:kill@2"},
    };
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        const auto run = [&](std::string fault) {
            ShimRun shim = over_ssh(std::move(fault));
            shim.tag = fmt::format("killed-{}", ++runs);
            last_tag = shim.tag;
            auto options = shims.options(shim, work);
            options.env["TMPDIR"] = tmp.string();
            options.deadline_s = 300;
            return tavelark::test::run_cli(args(a, {"--hub=" + hub_text}), options);
        };
        const ProcessResult killed = run(c.fault);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            left.push_back(entry.path().filename().string());
        }
        ASSERT_EQ(left.size(), 1U);
        // "tavelark-ssh-{pid}-{machine}-{random}".
        const std::string& dead = left.front();
        ASSERT_TRUE(dead.starts_with("tavelark-ssh-")) << dead;
        const std::size_t pid_end = dead.find('-', 13);
        ASSERT_NE(pid_end, std::string::npos) << dead;
        const std::string machine = dead.substr(pid_end + 1, 8);
        const std::string live = fmt::format("tavelark-ssh-{}-{}-abcdef", ::getpid(), machine);
        const std::string other_machine =
            fmt::format("tavelark-ssh-{}{}", dead.substr(13, pid_end - 12),
                        machine == "00000000" ? "11111111" : "00000000") +
            dead.substr(pid_end + 9);
        // Named as the dead run's, but a link to a folder elsewhere, and
        // (where the test may give it away) another user's folder.
        const std::string dead_prefix = dead.substr(0, dead.size() - 6);
        const std::string link = dead_prefix + "linked";
        const std::string others = dead_prefix + "others";
        std::set<std::string> kept = {live, other_machine, link};
        for (const std::string& name : {live, other_machine, others}) {
            fs::create_directory(tmp / name);
            fs::permissions(tmp / name, fs::perms::owner_all);
            write_file(tmp / name / "ssh", "");
        }
        if (::geteuid() == 0 && ::chown((tmp / others).c_str(), 65534, 65534) == 0) {
            kept.insert(others);
        } else {
            fs::remove_all(tmp / others);
        }
        const fs::path elsewhere = dir / "elsewhere";
        fs::create_directories(elsewhere);
        fs::permissions(elsewhere, fs::perms::owner_all);
        write_file(elsewhere / "ssh", "");
        fs::create_directory_symlink(elsewhere, tmp / link);

        const ProcessResult next = run("");
        EXPECT_EQ(next.status, 0) << next.err;
        std::set<std::string> after;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            after.insert(entry.path().filename().string());
        }
        EXPECT_EQ(after, kept);
        EXPECT_TRUE(fs::exists(tmp / live / "ssh"));
        EXPECT_TRUE(fs::exists(elsewhere / "ssh"));
        EXPECT_FALSE(fs::exists(hub / "lock"));
    }
}

TEST_F(SyncOverSsh, DeviceEntriesFollowOneRuleOnALocalAndAnSshHub) {
    fill_alpha(a);
    fill_bravo(b);
    name_device(a, "alpha");
    name_device(b, "bravo");
    ASSERT_EQ(sync(b, {"--hub=" + hub.string()}).status, 0);
    const fs::path devices = hub / "devices";
    // A published tree outside the hub, reached through a link.
    const fs::path outside = dir / "outside";
    fs::copy(devices / "bravo", outside, fs::copy_options::recursive);
    write_file(outside / "secret.txt", "secret");
    fs::create_directory_symlink(outside, devices / "evil");
    write_file(devices / "notes", "not a device");
    fs::create_directories(devices / "halfway");
    fs::create_symlink(outside / "snapshot.json", devices / "halfway" / "snapshot.json");
    const auto idle_folders = [&](int count) {
        for (int i = 0; i < count; ++i) {
            fs::create_directories(devices / fmt::format("idle-{:02}", i));
        }
    };
    const fs::path a_start = dir / "a-start";
    fs::copy(a, a_start, fs::copy_options::recursive);

    struct Case {
        std::string kind;
        std::string hub_text;
    };
    const Case cases[] = {{"local", hub.string()}, {"ssh", "hubhost:" + hub.string()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<int> calls;
        for (const int idle : {1, 30}) {
            SCOPED_TRACE(idle);
            idle_folders(idle);
            fs::remove_all(a);
            fs::copy(a_start, a, fs::copy_options::recursive);
            fs::remove_all(devices / "alpha");
            const ProcessResult r = remote_sync(a, c.hub_text);
            EXPECT_EQ(r.status, 1) << r.err;
            // A snapshot that is a link is no snapshot "not published yet":
            // its device is left out and named.
            EXPECT_EQ(r.err, "sync: the hub's device entry \"evil\" is a symbolic link; left out\n"
                             "sync: " +
                                 c.hub_text +
                                 "/devices/halfway/snapshot.json: a symbolic link, which is not "
                                 "followed\n"
                                 "sync: the device \"halfway\" is left out: its published files "
                                 "cannot be merged\n"
                                 "sync: the hub's device entry \"notes\" is not a folder; left "
                                 "out\n");
            EXPECT_NE(r.out.find("\nfrom bravo:\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("halfway"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(fmt::format("\nidle-{:02}: nothing published yet\n", idle - 1)),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("evil"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\npublished: the track list"), std::string::npos) << r.out;
            // Only the published device was pulled, and nothing through the link.
            std::vector<std::string> pulled;
            for (const auto& entry : fs::directory_iterator(a / "sync" / "remote")) {
                pulled.push_back(entry.path().filename().string());
            }
            EXPECT_EQ(pulled, std::vector<std::string>{"bravo"});
            EXPECT_TRUE(fs::is_symlink(devices / "evil"));
            EXPECT_TRUE(fs::is_regular_file(devices / "alpha" / "snapshot.json"));
            calls.push_back(shims.count(last_tag, "sh") + shims.count(last_tag, "ssh") +
                            shims.count(last_tag, "rsync"));
        }
        // Twenty-nine more folders without a snapshot cost no round trip.
        EXPECT_EQ(calls[0], calls[1]);
        for (const auto& entry : fs::directory_iterator(devices)) {
            if (entry.path().filename().string().starts_with("idle-")) {
                fs::remove(entry.path());
            }
        }
    }
}

// A copy of `sleep` named like the game, found by the real pgrep.
TEST(SyncGameCheck, TheRealPgrepFindsTheGame) {
    SyncWorld world(false);
    const fs::path game = world.dir / "tavelark";
    fs::copy_file("/bin/sleep", game);
    PipedProcess running(game.string(), {"600"});
    ASSERT_TRUE(running.started());
    name_device(world.dir / "a", "alpha");
    const ProcessResult refused = world.sync(world.dir / "a", {"--dry-run"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "sync: the game is running — close it first (it rewrites its files on exit)\n");
    (void)running.kill_and_wait();
    const ProcessResult after = world.sync(world.dir / "a", {"--dry-run"});
    EXPECT_EQ(after.err, "sync: no hub yet — pass --hub (e.g. studio:tavelark-hub)\n");
}

} // namespace
} // namespace tavelark::sync::test
