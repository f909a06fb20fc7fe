#include "core/process.hpp"

#include "core/file_descriptor.hpp"
#include "core/interrupt.hpp"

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

} // namespace

std::expected<ProcessOutput, std::error_code>
run_captured(const std::string& program, const std::vector<std::string>& args,
             const std::filesystem::path& working_dir) {
    auto out_pipe = make_pipe();
    if (!out_pipe) {
        return std::unexpected(out_pipe.error());
    }
    auto err_pipe = make_pipe();
    if (!err_pipe) {
        return std::unexpected(err_pipe.error());
    }

    posix_spawn_file_actions_t actions;
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    // A file action that cannot be recorded would start the child with our own
    // standard streams or in our own folder, so it stops the run.
    int action_rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (action_rc == 0) {
        action_rc = posix_spawn_file_actions_adddup2(&actions, out_pipe->write_end.get(), 1);
    }
    if (action_rc == 0) {
        action_rc = posix_spawn_file_actions_adddup2(&actions, err_pipe->write_end.get(), 2);
    }
    if (action_rc == 0 && !working_dir.empty()) {
        action_rc = posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    }
    if (action_rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(std::error_code(action_rc, std::generic_category()));
    }

    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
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
    const bool own_group = interrupts_are_taken();
    sigset_t none;
    sigemptyset(&none);
    (void)posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
        (void)posix_spawnattr_setpgroup(&attributes, 0);
        flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    }
    (void)posix_spawnattr_setflags(&attributes, flags);
    // A child the interrupt itself starts is neither recorded (that thread
    // holds the record for good) nor allowed to hold up the end of the run.
    const bool bounded = on_interrupt_thread();
    pid_t pid = 0;
    int rc = 0;
    {
        // Started and recorded under the record's lock: an interrupt never
        // falls between the two.
        const auto held = hold_leftovers();
        rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        if (rc == 0 && own_group && !bounded) {
            record_child(held, pid);
        }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    out_pipe->write_end.reset();
    err_pipe->write_end.reset();
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }

    std::optional<std::chrono::steady_clock::time_point> until;
    if (bounded) {
        until = std::chrono::steady_clock::now() + release_child_wait;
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
                ::kill(own_group ? -pid : pid, SIGKILL);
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
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            const std::error_code failed = last_error();
            if (own_group && !bounded) {
                forget_child(pid);
            }
            return std::unexpected(failed);
        }
    }
    if (own_group && !bounded) {
        forget_child(pid);
    }
    if (overran) {
        return std::unexpected(std::error_code(ETIMEDOUT, std::generic_category()));
    }
    if (WIFEXITED(wstatus)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

std::expected<Helper, std::error_code> start_helper(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    int passed, int passed_as) {
    posix_spawn_file_actions_t actions;
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    int action_rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (action_rc == 0) {
        action_rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (action_rc == 0) {
        action_rc = posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (action_rc == 0) {
        // dup2 onto itself would leave close-on-exec set.
        action_rc = passed == passed_as
                        ? EINVAL
                        : posix_spawn_file_actions_adddup2(&actions, passed, passed_as);
    }
    if (action_rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(std::error_code(action_rc, std::generic_category()));
    }
    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(program.native());
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_store.size() + 1);
    for (std::string& a : argv_store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (const int attr_rc = posix_spawnattr_init(&attributes); attr_rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(std::error_code(attr_rc, std::generic_category()));
    }
    sigset_t none;
    sigemptyset(&none);
    // A helper's limits end it by signal: none of those may stay ignored.
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGPIPE);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    (void)posix_spawnattr_setsigmask(&attributes, &none);
    (void)posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Stopped by an interrupt as every other child is: a group of its own,
    // recorded while it lives.
    const bool own_group = interrupts_are_taken();
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
        (void)posix_spawnattr_setpgroup(&attributes, 0);
        flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    }
    (void)posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = 0;
    int rc = 0;
    {
        const auto held = hold_leftovers();
        rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        if (rc == 0 && own_group) {
            record_child(held, pid);
        }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    return Helper{pid};
}

std::expected<ProcessOutput, std::error_code> wait_helper(Helper helper) {
    int wstatus = 0;
    while (::waitpid(static_cast<pid_t>(helper.pid), &wstatus, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
    forget_child(helper.pid);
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
