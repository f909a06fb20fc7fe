/*
 * Writes the scripts that stand between a sync run and the programs it calls, and reads back what
 * they recorded. The constructor creates one script per program, and `options` hands a run's tag
 * and faults to them through the environment. The scripts leave numbered files in the state
 * folder, which `count` and `calls` read and `reset` removes. A `Channel` adds two named pipes
 * under the same tag, through which a test follows finished calls and releases held ones; a call
 * that finds no report pipe is replaced by its program and reports nothing.
 */
#include "sync/shims.hpp"

#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace tavelark::sync::test {

namespace fs = std::filesystem;
using tavelark::test::read_file;
using tavelark::test::write_file;

namespace {

// The constructor fills in `@NAME@` and `@REAL@`; the rest comes from the environment at each
// call. Arguments are logged before faults apply, so a failed call still counts. `ssh:cut@2`
// splits into program, action and number, and acts only when program and number both match.
// Actions that neither exit nor kill the script go on to the real program. Status 137 is 128 + 9,
// a death by SIGKILL; likewise a program ending with 143 makes the script send itself signal 15.
// The script must not contain a closing parenthesis directly before a double quote, which would
// end the raw string.
constexpr const char* shim_script = R"(#!/bin/sh
name=@NAME@
real=@REAL@
state=${TAVELARK_SHIM_STATE:?}
tag=${TAVELARK_SHIM_TAG:-untagged}
# The sync: the parent of the first shim, whichever shim runs another
# (`sh` starting rsync in a hub folder).
export TAVELARK_SHIM_PARENT=${TAVELARK_SHIM_PARENT:-$PPID}
# No program is run here by its name: `cat` may be this very script.
# Calls may come at once (a pull's transfers over SSH): each takes the
# first number whose claim file it makes (noclobber: one maker each),
# trying from past the last number written to `.count`, below which every
# number is taken. Only builtins, in the plain shell: a program run per
# call, or a larger shell, would cost more than the call itself on a busy
# machine. `true`, not `:`, makes the claim: a redirection that fails ends
# the shell when it is a special builtin's.
n=0
if [ -f "$state/$tag.$name.count" ]; then read -r n < "$state/$tag.$name.count" || n=0; fi
case $n in "" | *[!0-9]*) n=0 ;; esac
n=$((n + 1))
set -C
until { true > "$state/$tag.$name.$n.call"; } 2>/dev/null; do n=$((n + 1)); done
set +C
echo "$n" > "$state/$tag.$name.count"
printf '%s\0' "$@" > "$state/$tag.$name.$n.args"
report() {
  if [ -p "$state/$tag.report" ]; then echo "$name $n $1" > "$state/$tag.report"; fi
}
for spec in ${TAVELARK_SHIM_FAULTS:-}; do
  [ "${spec%%:*}" = "$name" ] || continue
  rest=${spec#*:}
  [ "${rest##*@}" = "$n" ] || continue
  case ${rest%@*} in
    fail) echo "$name failed by the test at call $n" >&2; report 1; exit 1 ;;
    kill) kill -KILL "$TAVELARK_SHIM_PARENT"; exit 1 ;;
    die) report 137; kill -KILL $$ ;;
    stop)
      # The server goes with the connections it serves (the run's shared
      # one among them), as a machine that went away; this call then waits
      # until the shared connection's socket is gone with it.
      for s in /proc/[0-9]*/stat; do
        read -r p _ _ pp _ 2>/dev/null < "$s" || continue
        if [ "$pp" = "$TAVELARK_SHIM_SSHD_PID" ]; then kill -TERM "$p" 2>/dev/null; fi
      done
      kill -TERM "$TAVELARK_SHIM_SSHD_PID"
      for a in "$@"; do case $a in ControlPath=*) socket=${a#ControlPath=} ;; esac; done
      i=0
      while [ -n "${socket:-}" ] && [ -S "$socket" ] && [ "$i" -lt 200 ]; do
        sleep 0.05; i=$((i + 1))
      done ;;
    hold) read -r _ < "$state/$tag.gate" ;;
    run) /bin/sh -c "$TAVELARK_SHIM_COMMAND" </dev/null ;;
    cut) cut=1 ;;
    short) short=1 ;;
    env)
      printf '%s\n' "$TAVELARK_SHIM_COMMAND" > "$state/$tag.env"
      export BASH_ENV="$state/$tag.env"
      if [ "$name" = ssh ]; then set -- -o SendEnv=BASH_ENV "$@"; else real=/bin/bash; fi ;;
  esac
done
# With nothing to report or do after it, the program takes the shim's
# place: it ends as it would have without the shim.
if [ -z "${cut:-}" ] && [ -z "${short:-}" ] && [ ! -p "$state/$tag.report" ]; then
  case $name in
    ssh) exec "$real" -F "$TAVELARK_SHIM_SSH_CONFIG" "$@" ;;
    pgrep | hostname) ;;
    *) exec "$real" "$@" ;;
  esac
fi
case $name in
  pgrep) report "$TAVELARK_SHIM_PGREP"; exit "$TAVELARK_SHIM_PGREP" ;;
  hostname)
    if [ -n "${TAVELARK_SHIM_HOSTNAME+set}" ]; then printf '%s\n' "$TAVELARK_SHIM_HOSTNAME"; fi
    report 0; exit 0 ;;
  # A shell's own word on a program killed by a signal (bash's, where sh
  # is bash) stays out of its standard error.
  ssh) { "$real" -F "$TAVELARK_SHIM_SSH_CONFIG" "$@" 2>&3 3>&-; } 3>&2 2>/dev/null ;;
  # The input cut short: only its first ten bytes go on.
  cat) if [ -n "${short:-}" ]; then head -c 10; else "$real" "$@"; fi ;;
  *) { "$real" "$@" 2>&3 3>&-; } 3>&2 2>/dev/null ;;
esac
rc=$?
if [ -n "${cut:-}" ]; then report 137; kill -KILL $$; fi
report "$rc"
# A program killed by a signal ends the shim by the same signal, as if the
# shim were not there.
if [ "$rc" -gt 128 ] && [ "$rc" -lt 160 ]; then kill -$((rc - 128)) $$; fi
exit "$rc"
)";

// Searches fixed system folders instead of PATH, so that a wrapper placed first on PATH is not
// taken for the real program and made to run itself.
std::string real_program(const std::string& name) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        const fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    // Fails the test but returns the bare name, so that the constructor can finish writing the
    // scripts.
    ADD_FAILURE() << "no " << name << " on this machine";
    return name;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

} // namespace

// Every wrapped program is looked up on the machine, so `hostname`, and `pgrep` when it is faked,
// must be installed although their wrappers do not run them.
Shims::Shims(const fs::path& root, bool fake_pgrep)
    : bin_(root / "bin"), hub_bin_(root / "hub-bin"), state_(root / "state") {
    fs::create_directories(bin_);
    fs::create_directories(state_);
    std::vector<std::string> names{"sh", "ssh", "rsync", "hostname"};
    if (fake_pgrep) {
        names.emplace_back("pgrep");
    }
    // `cat` alone in a folder of its own: the hub's own PATH may hold it
    // without wrapping the hub's rsync and shell.
    names.emplace_back("cat");
    fs::create_directories(hub_bin_);
    for (const std::string& name : names) {
        const fs::path script = (name == "cat" ? hub_bin_ : bin_) / name;
        write_file(script,
                   replaced(replaced(shim_script, "@NAME@", name), "@REAL@", real_program(name)));
        // PATH lookup skips a file that is not executable, so the mode is set explicitly.
        fs::permissions(script, fs::perms::owner_all);
    }
}

tavelark::test::ProcessOptions Shims::options(const ShimRun& run, const fs::path& cwd) const {
    tavelark::test::ProcessOptions o;
    const char* path = std::getenv("PATH");
    // The wrappers come first, so a plain `rsync` finds its script, while programs without a
    // wrapper are still found in the folders behind.
    o.env["PATH"] =
        bin_.string() + ":" + hub_bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    // The script refuses to run without this variable, whereas an unset tag would fall back to
    // `untagged`.
    o.env["TAVELARK_SHIM_STATE"] = state_.string();
    o.env["TAVELARK_SHIM_TAG"] = run.tag;
    o.env["TAVELARK_SHIM_FAULTS"] = run.faults;
    o.env["TAVELARK_SHIM_COMMAND"] = run.command;
    o.env["TAVELARK_SHIM_PGREP"] = std::to_string(run.pgrep_status);
    o.env["TAVELARK_SHIM_SSH_CONFIG"] = run.ssh_config;
    o.env["TAVELARK_SHIM_SSHD_PID"] = std::to_string(run.sshd_pid);
    if (run.hostname) {
        o.env["TAVELARK_SHIM_HOSTNAME"] = *run.hostname;
    } else {
        // Not the same as an empty string: the script asks whether the variable is set at all, and
        // for an empty one it would print an empty line.
        o.env["TAVELARK_SHIM_HOSTNAME"] = std::nullopt;
    }
    o.cwd = cwd.string();
    return o;
}

int Shims::count(const std::string& tag, const std::string& program) const {
    // Calls at once may write `.count` out of order: the claims are
    // counted instead, numbered from 1 without a gap.
    int n = 0;
    // With claims 1, 2 and 3 present the probe for 4 fails and the result is 3.
    while (fs::exists(state_ / fmt::format("{}.{}.{}.call", tag, program, n + 1))) {
        ++n;
    }
    return n;
}

// Every logged argument ends in a NUL, so spaces and newlines inside it survive: `-a`, NUL, `x y`,
// NUL gives two entries. A call without arguments reads back as one empty argument, because
// `printf` applies its format once even then.
std::vector<std::vector<std::string>> Shims::calls(const std::string& tag,
                                                   const std::string& program) const {
    std::vector<std::vector<std::string>> out;
    // A claim file appears before the arguments are written, so the calls should be read after
    // they have got past that point, for instance once the run has ended.
    for (int n = 1; n <= count(tag, program); ++n) {
        const std::string bytes = read_file(state_ / fmt::format("{}.{}.{}.args", tag, program, n));
        std::vector<std::string> args;
        std::size_t start = 0;
        for (std::size_t end = bytes.find('\0'); end != std::string::npos;
             end = bytes.find('\0', start)) {
            args.push_back(bytes.substr(start, end - start));
            start = end + 1;
        }
        out.push_back(std::move(args));
    }
    return out;
}

// The dot belongs to the match, so resetting `a` leaves `ab` alone. `.count` must go along with
// the claims: left behind, it would start the next run past 1, and `count` would find no call 1.
// Pipes stay, as a `Channel` may have them open.
void Shims::reset(const std::string& tag) const {
    for (const auto& entry : fs::directory_iterator(state_)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(tag + ".") && !entry.is_fifo()) {
            fs::remove(entry.path());
        }
    }
}

Channel::Channel(const Shims& shims, const std::string& tag) {
    const fs::path report = shims.state() / (tag + ".report");
    const fs::path gate = shims.state() / (tag + ".gate");
    // `mkfifo` fails on an existing name, and neither the destructor nor `reset` removes the
    // pipes, so a tag can have one `Channel` per state folder.
    EXPECT_EQ(::mkfifo(report.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // Held open for both ends, neither side's open ever waits for the other.
    report_ = ::open(report.c_str(), O_RDWR | O_CLOEXEC);
    gate_ = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(report_, 0);
    EXPECT_GE(gate_, 0);
}

Channel::~Channel() {
    ::close(report_);
    ::close(gate_);
}

// Lines are used up as they are passed, including those of other programs, so waits must follow
// the order of the reports. Waiting for `ssh` call 2 drops `sh 4 0` and `ssh 1 0` and returns true
// at `ssh 2 0`; if `ssh 3 0` came first, it returns false at once. Lines after the one that ends
// the wait stay in `pending_` for the next wait.
bool Channel::wait_for(const std::string& program, int call, double deadline_s) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline_s);
    while (true) {
        // One read may bring several lines or part of one. Complete lines are used up before
        // polling, since `poll` does not wake for bytes already taken from the pipe.
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            std::istringstream words(line);
            std::string name;
            int number = 0;
            words >> name >> number;
            if (name == program && number >= call) {
                return number == call;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Tested after the buffered lines, so a report already read counts even when the time is
        // up.
        if (left.count() <= 0) {
            return false;
        }
        pollfd fd{report_, POLLIN, 0};
        // A timeout and an interrupted `poll` both go round again, and the clock above decides
        // whether any time is left.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[256];
        const auto n = ::read(report_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
}

void Channel::open_gate() {
    // One line releases one call, since a held script reads a single line. It waits in the pipe if
    // no call is held yet, because `gate_` keeps both ends open.
    EXPECT_EQ(::write(gate_, "go\n", 3), 3);
}

} // namespace tavelark::sync::test
