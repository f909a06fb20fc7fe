#include "core/process.hpp"

#include "core/file_descriptor.hpp"
#include "core/interrupt.hpp"
#include "core/lock_bounds.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <mutex>
#include <optional>

extern char** environ;

namespace tavelark::core {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The two ends of a pipe, each closed when it goes away.
struct Pipe {
    FileDescriptor read_end;
    FileDescriptor write_end;
};

std::expected<Pipe, std::error_code> make_pipe() {
    int fd[2] = {-1, -1};
    if (::pipe2(fd, O_CLOEXEC) != 0) {
        return std::unexpected(last_error());
    }
    return Pipe{FileDescriptor(fd[0]), FileDescriptor(fd[1])};
}

// How one child is set up: everything both kinds of child share goes
// through `spawn`, so that a helper and a captured child are started,
// grouped and recorded by the same rule.
struct Setup {
    std::string program;
    /// Looked up on the search path (a helper's program is a path).
    bool search_path = true;
    const std::vector<std::string>* args = nullptr;
    std::filesystem::path working_dir = {};
    /// Standard input, output and error: these descriptors, /dev/null
    /// where negative.
    int input = -1;
    int output = -1;
    int error = -1;
    /// A further descriptor open in the child as `passed_as`.
    int passed = -1;
    int passed_as = -1;
    /// Every signal but SIGPIPE at its default action, not only unblocked.
    bool default_signals = false;
    /// A child that runs whole (`run_captured`).
    WholeChild* whole = nullptr;
};

struct Spawned {
    pid_t pid = 0;
    /// Started in a process group of its own (an interrupt thread runs).
    bool own_group = false;
    /// Recorded for the interrupt until `forget_child`.
    bool recorded = false;
};

// The child's descriptors as file actions. A source among 0 to 2 would be
// overwritten by an earlier action, and one duplicated onto its own number
// keeps its close-on-exec flag: each such source is first copied above 2,
// the copies held in `kept` until the child has started.
int add_descriptors(posix_spawn_file_actions_t& actions, const Setup& setup,
                    std::vector<FileDescriptor>& kept) {
    const auto raised = [&](int fd, int target) -> std::expected<int, int> {
        if (fd > 2 && fd != target) {
            return fd;
        }
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 > target ? 3 : target + 1);
        if (copy < 0) {
            return std::unexpected(errno);
        }
        kept.emplace_back(copy);
        return copy;
    };
    const int targets[3] = {0, 1, 2};
    const int sources[3] = {setup.input, setup.output, setup.error};
    const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int i = 0; i < 3; ++i) {
        int rc = 0;
        if (sources[i] < 0) {
            rc = posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null", modes[i], 0);
        } else if (const auto from = raised(sources[i], targets[i]); !from) {
            rc = from.error();
        } else {
            rc = posix_spawn_file_actions_adddup2(&actions, *from, targets[i]);
        }
        if (rc != 0) {
            return rc;
        }
    }
    if (setup.passed >= 0) {
        const auto from = raised(setup.passed, setup.passed_as);
        if (!from) {
            return from.error();
        }
        if (const int rc = posix_spawn_file_actions_adddup2(&actions, *from, setup.passed_as);
            rc != 0) {
            return rc;
        }
    }
    if (!setup.working_dir.empty()) {
        return posix_spawn_file_actions_addchdir_np(&actions, setup.working_dir.c_str());
    }
    return 0;
}

std::expected<Spawned, std::error_code> spawn(const Setup& setup) {
    posix_spawn_file_actions_t actions;
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    // A file action that cannot be recorded would start the child with our
    // own standard streams or in our own folder, so it stops the run.
    std::vector<FileDescriptor> kept;
    if (const int rc = add_descriptors(actions, setup, kept); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }

    std::vector<std::string> argv_store;
    argv_store.reserve(setup.args->size() + 1);
    argv_store.push_back(setup.program);
    argv_store.insert(argv_store.end(), setup.args->begin(), setup.args->end());
    std::vector<char*> argv;
    argv.reserve(argv_store.size() + 1);
    for (std::string& a : argv_store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // A child starts with no signal blocked: the run's own mask holds back
    // the interrupts for the thread that cleans up, and a child left with it
    // could not be stopped by Ctrl-C. It starts in a process group of its
    // own, which that thread stops as a whole (its own children included)
    // before it removes what the run made; a child signalled only with its
    // parent would go on writing after that.
    posix_spawnattr_t attributes;
    if (const int attr_rc = posix_spawnattr_init(&attributes); attr_rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(std::error_code(attr_rc, std::generic_category()));
    }
    Spawned child{.own_group = interrupts_are_taken()};
    sigset_t none;
    sigemptyset(&none);
    (void)posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (setup.default_signals) {
        // A helper's limits end it by signal: none of those may stay
        // ignored.
        sigset_t defaults;
        sigfillset(&defaults);
        sigdelset(&defaults, SIGPIPE);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        (void)posix_spawnattr_setsigdefault(&attributes, &defaults);
        flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF);
    }
    if (child.own_group) {
        (void)posix_spawnattr_setpgroup(&attributes, 0);
        flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    }
    (void)posix_spawnattr_setflags(&attributes, flags);
    // A child the interrupt itself starts is not recorded: that thread
    // holds the record for good.
    const bool record = child.own_group && !on_interrupt_thread();
    int rc = 0;
    {
        // Started and recorded under the record's lock: an interrupt never
        // falls between the two.
        const auto held = hold_leftovers();
        rc = setup.search_path ? posix_spawnp(&child.pid, setup.program.c_str(), &actions,
                                              &attributes, argv.data(), environ)
                               : posix_spawn(&child.pid, setup.program.c_str(), &actions,
                                             &attributes, argv.data(), environ);
        if (rc == 0 && record) {
            record_child(held, child.pid, setup.whole != nullptr);
            child.recorded = true;
        }
        // Running from the moment it may act: a release that reads this
        // meanwhile knows the child is at work.
        if (rc == 0 && setup.whole != nullptr) {
            setup.whole->started();
        }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    return child;
}

} // namespace

WholeChild::Reading WholeChild::read() const {
    const std::lock_guard held(lock_);
    return reading_;
}

void WholeChild::started() {
    const std::lock_guard held(lock_);
    reading_ = {.running = true, .ended = std::nullopt};
}

void WholeChild::ended(std::optional<ProcessOutput> ended) {
    const std::lock_guard held(lock_);
    reading_ = {.running = false, .ended = std::move(ended)};
}

std::expected<ProcessOutput, std::error_code> run_captured(const std::string& program,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& working_dir,
                                                           int input, WholeChild* whole) {
    auto out_pipe = make_pipe();
    if (!out_pipe) {
        return std::unexpected(out_pipe.error());
    }
    auto err_pipe = make_pipe();
    if (!err_pipe) {
        return std::unexpected(err_pipe.error());
    }
    // A child the interrupt itself starts may not hold up the end of the
    // run.
    const bool bounded = on_interrupt_thread();
    const auto started = spawn({.program = program,
                                .args = &args,
                                .working_dir = working_dir,
                                .input = input,
                                .output = out_pipe->write_end.get(),
                                .error = err_pipe->write_end.get(),
                                .whole = whole});
    out_pipe->write_end.reset();
    err_pipe->write_end.reset();
    if (!started) {
        return std::unexpected(started.error());
    }
    const pid_t pid = started->pid;

    std::optional<std::chrono::steady_clock::time_point> until;
    // A further signal meanwhile is answered with this bound.
    std::optional<LockCommandWait> waiting;
    if (bounded) {
        until = std::chrono::steady_clock::now() +
                (whole != nullptr ? lock_bounds().run_wait : release_child_wait);
        if (whole != nullptr) {
            waiting.emplace(*until);
        }
    }
    bool overran = false;
    ProcessOutput result;
    const FileDescriptor* sources[2] = {&out_pipe->read_end, &err_pipe->read_end};
    pollfd fds[2] = {{sources[0]->get(), POLLIN, 0}, {sources[1]->get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        int timeout_ms = -1;
        if (until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // One that runs whole is left to end on its own.
                if (whole == nullptr) {
                    ::kill(started->own_group ? -pid : pid, SIGKILL);
                }
                overran = true;
                break;
            }
            timeout_ms = static_cast<int>(left.count());
        }
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // cannot watch the pipes any more; still reap the child
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const auto n = sources[i]->read_some(buffer);
            if (n && *n > 0) {
                sinks[i]->append(buffer, *n);
            } else {
                fds[i].fd = -1; // closed with its Pipe
                --open_count;
            }
        }
    }
    // Closing our ends first lets a child still writing end on a broken pipe
    // instead of blocking the wait.
    out_pipe->read_end.reset();
    err_pipe->read_end.reset();
    if (overran && whole != nullptr) {
        // Not waited for: the process ends before it would be.
        return std::unexpected(std::error_code(ETIMEDOUT, std::generic_category()));
    }
    int wstatus = 0;
    std::error_code failed;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            failed = last_error();
            break;
        }
    }
    const auto read_status = [&] {
        if (WIFEXITED(wstatus)) {
            result.exited = true;
            result.exit_status = WEXITSTATUS(wstatus);
        } else if (WIFSIGNALED(wstatus)) {
            result.signal = WTERMSIG(wstatus);
        }
    };
    // A child that runs whole is never reaped by an interrupt, so its status
    // is its own: it is kept for the interrupt's release before the record
    // is touched, and this thread acts on it only once `forget_child` lets
    // it go on, which during an interrupt is never. Any other child's
    // status is read only after that.
    if (whole != nullptr) {
        if (!failed) {
            read_status();
        }
        whole->ended(failed ? std::nullopt : std::optional<ProcessOutput>(result));
        if (started->recorded) {
            child_answered(pid);
        }
    }
    if (started->recorded) {
        forget_child(pid);
    }
    if (failed) {
        return std::unexpected(failed);
    }
    if (overran) {
        return std::unexpected(std::error_code(ETIMEDOUT, std::generic_category()));
    }
    if (whole == nullptr) {
        read_status();
    }
    return result;
}

std::expected<Helper, std::error_code> start_helper(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    int passed, int passed_as) {
    // Stopped by an interrupt as every other child is: a group of its own,
    // recorded while it lives.
    const auto started = spawn({.program = program.native(),
                                .search_path = false,
                                .args = &args,
                                .passed = passed,
                                .passed_as = passed_as,
                                .default_signals = true});
    if (!started) {
        return std::unexpected(started.error());
    }
    return Helper{started->pid};
}

std::expected<ProcessOutput, std::error_code> wait_helper(Helper helper) {
    int wstatus = 0;
    int failed = 0;
    while (::waitpid(static_cast<pid_t>(helper.pid), &wstatus, 0) < 0) {
        if (errno != EINTR) {
            failed = errno;
            break;
        }
    }
    // Before the status is used, also when the wait failed: an interrupt
    // that reaped the helper holds the record, and this waits for the end
    // of the process instead of acting on a status that is gone.
    forget_child(helper.pid);
    if (failed != 0) {
        return std::unexpected(std::error_code(failed, std::generic_category()));
    }
    ProcessOutput result;
    if (WIFEXITED(wstatus)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

std::filesystem::path own_executable() {
#ifdef __APPLE__
    std::uint32_t size = PATH_MAX;
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        buffer.assign(size, '\0');
        if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
            return {};
        }
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
#else
    // The link, not its target: it names the file even when it was renamed
    // or replaced since.
    return "/proc/self/exe";
#endif
}

bool process_is_gone(std::int64_t pid) noexcept {
    // kill(0) and kill(-n) address groups of processes, never the one asked about.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

} // namespace tavelark::core
