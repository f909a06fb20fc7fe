/*
 * Starts child programs for the tests through posix_spawn and gathers what they write and how they
 * end. The one-shot run, the background child and the piped child each set up their own pipes and
 * file actions, then share one spawning helper that merges the environment. Where both outputs are
 * captured they are polled together, so that neither pipe fills up and stalls the child while the
 * other is being read. The piped child keeps its pipe ends and its search position between calls;
 * a process id of -1 there means nothing was started or the child has been waited for.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tavelark::test {

namespace {

// Merges through a map, so each name appears once in the result and an entry of `options.env`
// replaces the inherited one.
std::vector<std::string> build_env(const ProcessOptions& options) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Splits at the first equals sign only: "A=b=c" gives the name "A" and the value "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos) {
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [key, value] : options.env) {
        if (value) {
            merged[key] = *value;
        } else {
            // An empty optional removes the name altogether, while an empty string leaves it set
            // to nothing; a child can tell the two apart.
            merged.erase(key);
        }
    }
    std::vector<std::string> out;
    for (const auto& [key, value] : merged) {
        out.push_back(key + "=" + value);
    }
    return out;
}

/// Starts `program` with `args` and the environment of `options`, with the
/// standard streams `actions` sets up; the spawn's error number, 0 on success.
int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& args,
          const ProcessOptions& options, const posix_spawn_file_actions_t& actions) {
    // The pointers collected below point into these strings, so the store must be complete before
    // the first pointer is taken and must live until the spawn returns.
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) {
        argv.push_back(a.data());
    }
    // The argument and environment arrays carry no length; the null pointer marks their end.
    argv.push_back(nullptr);
    auto env_store = build_env(options);
    std::vector<char*> envp;
    for (auto& e : env_store) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    return posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
}

} // namespace

// Runs in a fixed order: spawn, feed the input, drain both outputs until they close, then wait.
// When the child cannot be started the test fails and the result keeps its default status of -1.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    ProcessResult result;
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps the child from inheriting the pipe ends themselves; the copies that dup2
    // makes on 0, 1 and 2 stay open across the exec. Without it the child would hold the write end
    // of its own input and never see that input end.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    if (options.input && pipe2(in_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!options.cwd.empty()) {
        // The folder changes before the program is executed, so a relative program path containing
        // a slash is looked up from `cwd`.
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }

    pid_t pid = 0;
    const int rc = spawn(pid, program, args, options, actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the write ends: while one is open, the read ends never
    // report the end of output and the loop below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (options.input) {
        close(in_pipe[0]);
    }
    if (rc != 0) {
        // posix_spawnp returns its error number instead of setting errno, hence `rc` here.
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (options.input) {
            close(in_pipe[1]);
        }
        return result;
    }
    if (options.input) {
        // Small inputs only: written whole before reading the outputs.
        const std::string& in = *options.input;
        std::size_t done = 0;
        while (done < in.size()) {
            ssize_t n = write(in_pipe[1], in.data() + done, in.size() - done);
            if (n <= 0) {
                break;
            }
            // A write may take only part of the text, so the next one goes on from there.
            done += static_cast<std::size_t>(n);
        }
        // Gives the child the end of its input; a program that reads to the end would otherwise
        // wait forever.
        close(in_pipe[1]);
    }

    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    using Clock = std::chrono::steady_clock;
    // Counted from here, after the input has been written, on a clock that changes of the system
    // time do not move.
    const auto deadline =
        options.deadline_s
            ? std::optional(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(*options.deadline_s)))
            : std::nullopt;
    while (open_count > 0) {
        int wait_ms = -1;
        if (deadline && !result.timed_out) {
            // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounded down it would be 0
            // and count as expired too early.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                // The pipes close once the child is gone.
                kill(pid, SIGKILL);
                result.timed_out = true;
            } else {
                wait_ms = static_cast<int>(left.count());
            }
        }
        const int ready = poll(fds, 2, wait_ms);
        // The wait ran out; the next round finds the deadline passed and kills the child.
        if (ready == 0) {
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with bytes still in the pipe, so it leads to a read as well,
            // and the pipe is closed only once a read returns nothing or fails.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so the other pipe can go on being read
                    // alone.
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
    }
    int wstatus = 0;
    rusage usage{};
    // wait4 instead of waitpid, because it also reports the child's resource usage.
    while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    result.max_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        // Follows the shell's convention: a child ended by SIGKILL (9) gives 137, which is also
        // what a child killed at the deadline reports.
        result.status = 128 + WTERMSIG(wstatus);
    }
    return result;
}

// Blocks until the child has written a whole line or closed its standard output, so a test can use
// that line as the sign that the child is ready. There is no time limit on this.
BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const ProcessOptions& options) {
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    pid_t pid = 0;
    const int rc = spawn(pid, program, args, options, actions);
    posix_spawn_file_actions_destroy(&actions);
    // Without this a child that ends without writing a line would leave the read below waiting
    // forever.
    close(out_pipe[1]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        close(out_pipe[0]);
        return;
    }
    // Set only after a successful spawn, so the destructor has nothing to signal or wait for after
    // a failure.
    pid_ = pid;
    char c = 0;
    for (;;) {
        const ssize_t n = read(out_pipe[0], &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == '\n') {
            break;
        }
        first_line_ += c;
    }
    close(out_pipe[0]);
}

// Waits without a limit after SIGTERM, so the child has to be one that ends on that signal.
BackgroundProcess::~BackgroundProcess() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
}

PipedProcess::PipedProcess(const std::string& program, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        close(in_pipe[0]);
        close(in_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    pid_t pid = 0;
    const int rc = spawn(pid, program, args, options, actions);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Stored before the result of the spawn is checked, so that the failure path can release them
    // through the usual members.
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
        close_input();
        // No child holds the write ends, so both pipes read as ended at once and `pump` closes
        // them.
        while (pump(-1)) {
        }
        return;
    }
    pid_ = pid;
}

// `kill_and_wait` already closes the pipes of a running child; the rest matters when there is no
// child left to kill. Closed ends are -1, so nothing is closed twice.
PipedProcess::~PipedProcess() {
    if (pid_ > 0) {
        (void)kill_and_wait();
    }
    close_input();
    for (int* fd : {&out_, &err_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// Outputs are not read while this writes, so a large text can block if the child stops reading
// until its own output is taken.
bool PipedProcess::write_input(const std::string& text) {
    if (in_ < 0) {
        return false;
    }
    // A child that is gone makes the write raise SIGPIPE, which would end the
    // test binary: hold the signal back and take it off again.
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask is that of the calling thread, which is also the one a failed write sends SIGPIPE
    // to.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    bool whole = true;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            whole = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!whole && errno == EPIPE) {
        // A zero timeout takes the pending signal without waiting; it has to be gone before the
        // old mask returns, or it would be delivered then.
        const timespec now{};
        (void)sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return whole;
}

void PipedProcess::close_input() {
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

// True means only that an output is still open: it is also returned when the wait runs out or a
// signal interrupts it, so callers with a deadline check the time themselves.
bool PipedProcess::pump(int wait_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    // With both descriptors negative, poll would have nothing to watch and a wait of -1 would
    // never return.
    if (out_ < 0 && err_ < 0) {
        return false;
    }
    const int ready = poll(fds, 2, wait_ms);
    if (ready <= 0) {
        return true;
    }
    int* owned[2] = {&out_, &err_};
    std::string* sinks[2] = {&result_.out, &result_.err};
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                *owned[i] = -1;
            }
        }
    }
    return out_ >= 0 || err_ >= 0;
}

// Each complete line is checked once, and `scanned_` carries over between calls. With
// "ready\nok\n" read, waiting for "ready" leaves `scanned_` at 6, and a following wait for "ok"
// compares the two characters from there and leaves it at 9. Waiting for "ready" again needs a new
// such line.
bool PipedProcess::read_until_line(const std::string& line, double deadline_s) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(deadline_s));
    for (;;) {
        for (std::size_t feed = result_.out.find('\n', scanned_); feed != std::string::npos;
             feed = result_.out.find('\n', scanned_)) {
            // Compares the whole line without its line feed: "ready now" does not match "ready",
            // and an unfinished last line is not looked at yet.
            const bool found = result_.out.compare(scanned_, feed - scanned_, line) == 0;
            scanned_ = feed + 1;
            if (found) {
                return true;
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // Buffered lines are searched before the time is checked, so a line already read is found
        // even with a deadline of 0. When `pump` returns false it has added nothing, so no text is
        // left unsearched.
        if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) {
            return false;
        }
    }
}

// Counts from the start of everything read so far, not from the last call, so `count` is a running
// total over the child's life.
bool PipedProcess::read_until_err_holds(const std::string& text, std::size_t count,
                                        double deadline_s) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(deadline_s));
    const auto copies = [&] {
        std::size_t found = 0;
        // Copies do not overlap: "aa" is found twice in "aaaa", at 0 and at 2.
        for (std::size_t at = result_.err.find(text); at != std::string::npos;
             at = result_.err.find(text, at + text.size())) {
            ++found;
        }
        return found;
    };
    while (copies() < count) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) {
            return false;
        }
    }
    return true;
}

// Needs a `pid_` above zero, since wait4 takes -1 to mean any child of the test.
ProcessResult PipedProcess::reap() {
    int wstatus = 0;
    rusage usage{};
    while (wait4(pid_, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    // The system may reuse the id once the child is waited for; clearing it keeps later calls from
    // signalling a stranger and makes `started()` false.
    pid_ = -1;
    result_.max_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(wstatus)) {
        result_.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result_.status = 128 + WTERMSIG(wstatus);
    }
    return result_;
}

ProcessResult PipedProcess::wait() {
    // Closed first, since a child that reads its input to the end would otherwise never finish and
    // the loop below would not return.
    close_input();
    if (pid_ <= 0) {
        // A second call gives the result stored by the first.
        return result_;
    }
    // Drained before the wait: a child stuck writing to a full pipe could not exit.
    while (pump(-1)) {
    }
    return reap();
}

// The result holds only the output read before the call; what was still in the pipes is dropped.
ProcessResult PipedProcess::kill_and_wait() {
    if (pid_ <= 0) {
        close_input();
        return result_;
    }
    // Killed before its input closes: a child that ends at the end of its
    // input (cat) would otherwise race the signal and exit normally.
    kill(pid_, SIGKILL);
    close_input();
    // Not drained: a grandchild may still hold the output pipes open.
    for (int* fd : {&out_, &err_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    return reap();
}

ProcessResult run_cli(const std::vector<std::string>& args, const ProcessOptions& options) {
    return run_process(TAVELARK_CLI_PATH, args, options);
}

long pid_of_ended_process() {
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int rc = spawn(pid, "true", {}, {}, actions);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start true: " << std::strerror(rc);
        return -1;
    }
    int status = 0;
    // Until it is waited for, an ended child stays as a zombie that keeps its id; this wait
    // releases it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

long running_song_helper() {
    // Linux lists children under the thread that created them, so the lists of all threads have to
    // be searched.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children_file(task.path() / "children");
        long pid = 0;
        while (children_file >> pid) {
            std::ifstream cmdline(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline");
            std::ostringstream line;
            line << cmdline.rdbuf();
            // The arguments in cmdline are separated by null bytes, which a std::string holds like
            // any others, so the search covers them all. A zombie's cmdline is empty, so a helper
            // that has ended is not reported.
            if (line.str().find("__song-worker") != std::string::npos) {
                return pid;
            }
        }
    }
    return -1;
}

void wait_for_end(long pid) {
    // A process descriptor becomes readable when the process ends, and polling it does not collect
    // the exit status, so the child can still be waited for afterwards.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    // On failure this returns from the function at once, which is possible only because the
    // function returns void.
    ASSERT_GE(handle, 0) << std::strerror(errno);
    pollfd ended{handle, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(handle);
}

} // namespace tavelark::test
