#include "audio/song_worker.hpp"

#include "audio/decode.hpp"
#include "core/process.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace tavelark::audio {

namespace {

// Not a command: nothing lists it, and without the socket in place the
// program goes on as if it had been given an unknown word.
constexpr std::string_view song_worker_mode = "__song-worker";

// The descriptor the helper finds its socket on.
constexpr int worker_socket = 3;

// The helper's status after an allocation failed: the song's tags or
// metadata needed more than the address space it may have.
constexpr int out_of_memory_status = 86;

// The helper's status once it has said that a song reached one of its CPU
// limits.
constexpr int cpu_limit_status = 87;

// A request: its kind, the budget and the path's length, then the path;
// the file goes along as a descriptor.
struct RequestHeader {
    std::uint8_t request = 0;
    std::uint32_t path_bytes = 0;
    SongCpuBudget budget;
};

SongCpuBudget budget_in_force;

bool write_all(int socket, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(socket, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int socket, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(socket, at, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

/// Writes the pieces as one: every write may wake the other side.
bool write_all(int socket, std::span<iovec> pieces) {
    while (!pieces.empty()) {
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = pieces.size();
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (!pieces.empty() && left >= pieces.front().iov_len) {
            left -= pieces.front().iov_len;
            pieces = pieces.subspan(1);
        }
        if (left > 0) {
            pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + left;
            pieces.front().iov_len -= left;
        }
    }
    return true;
}

std::array<char, 5> message_head(ReplyKind kind, std::string_view payload) {
    std::array<char, 5> head{};
    head[0] = static_cast<char>(kind);
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::memcpy(head.data() + 1, &size, sizeof size);
    return head;
}

/// Holds SIGXCPU back on this thread while it lives: a message is written
/// whole before the reply that a limit was reached may follow it.
class CpuSignalHeld {
public:
    CpuSignalHeld() {
        sigset_t only{};
        sigemptyset(&only);
        sigaddset(&only, SIGXCPU);
        (void)::pthread_sigmask(SIG_BLOCK, &only, &before_);
    }
    ~CpuSignalHeld() { (void)::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    CpuSignalHeld(const CpuSignalHeld&) = delete;
    CpuSignalHeld& operator=(const CpuSignalHeld&) = delete;

private:
    sigset_t before_{};
};

/// The reply that says the CPU limit of what the helper is doing now
/// (opening a song, or decoding it) was reached, kept ready: the handler of
/// SIGXCPU may only write.
struct CpuBudget {
    /// A whole `LastError` message.
    std::array<char, 256> reply{};
    std::atomic<std::size_t> reply_bytes{0};
};
static_assert(std::atomic<std::size_t>::is_always_lock_free);

CpuBudget cpu_budget;

int served_socket = -1;

std::int64_t process_cpu_ns() {
    timespec now{};
    (void)::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/// Sets the CPU limit to `at_s` CPU-seconds of the helper's whole life,
/// and the reply a song that reaches it gets, `detail`. The system counts
/// in whole seconds; the hard limit stays, and caps the budget.
void set_cpu_limit(rlim_t at_s, std::string_view detail) {
    std::string payload(1, static_cast<char>(DecodeError::Kind::Decode));
    payload.append(detail);
    std::array<char, 5> head{};
    payload.resize(std::min(payload.size(), cpu_budget.reply.size() - head.size()));
    head = message_head(ReplyKind::LastError, payload);
    const CpuSignalHeld held;
    std::copy(head.begin(), head.end(), cpu_budget.reply.begin());
    std::copy(payload.begin(), payload.end(), cpu_budget.reply.begin() + head.size());
    cpu_budget.reply_bytes = head.size() + payload.size();
    rlimit limit{};
    (void)::getrlimit(RLIMIT_CPU, &limit);
    limit.rlim_cur = at_s;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
    }
    (void)::setrlimit(RLIMIT_CPU, &limit);
}

/// Where the decoding of the song being served stands: the budget it has
/// bought by the audio it yielded, and the limit set for it.
struct DecodeProgress {
    bool active = false;
    /// The helper's CPU time when decoding began, in nanoseconds.
    std::int64_t start_ns = 0;
    std::uint64_t yielded = 0;
    /// The bytes other than zero of the song's packets handed to the
    /// decoder, and the bytes of data its file holds: what the samples
    /// yielded may buy is bounded by the lesser.
    std::uint64_t packet_bytes = 0;
    std::uint64_t held_bytes = 0;
    /// Samples yielded since the last look at the CPU time.
    std::uint64_t unlooked = 0;
    /// The limit set, in whole CPU-seconds of the helper's life, and what
    /// its reply names: the stall of a song that yielded nothing yet or
    /// something, or the budget of `budget_s`.
    rlim_t limit_s = 0;
    enum class Cause : std::uint8_t { None, NoAudio, Stalled, Budget } cause = Cause::None;
    std::uint64_t budget_s = 0;
};

DecodeProgress progress;

/// Sets the CPU limit to `cpu_s` past what the helper has used, and the
/// reply a song that reaches it gets, `detail`: each song, and each part
/// of it, has its own budget, however many came before.
void start_cpu_budget(std::uint64_t cpu_s, std::string_view detail) {
    progress.active = false;
    const auto spent_s = static_cast<rlim_t>(process_cpu_ns() / 1000000000) + 1;
    set_cpu_limit(spent_s + static_cast<rlim_t>(cpu_s), detail);
}

/// Sets the decoding's limit to whichever comes first, `now_ns` being the
/// CPU time at its latest sample: the budget bought by the audio yielded,
/// or the floor's time past the latest sample. Each limit names its own
/// cause: a song that stopped yielding audio is not one whose audio cost
/// too much.
void update_decode_limit(std::int64_t now_ns) {
    constexpr std::int64_t ns_per_s = 1000000000;
    const SongCpuBudget& budget = budget_in_force;
    const auto clamp = [](std::uint64_t ns) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(ns, INT64_MAX / 2));
    };
    const std::int64_t bought = clamp(song_decode_cpu_limit_ns(
        song_decode_counted_samples(progress.yielded,
                                    std::min(progress.packet_bytes, progress.held_bytes)),
        budget));
    const std::int64_t floor_ns = clamp(song_decode_cpu_limit_ns(
        0, {.decode_ns_per_sample = 0, .decode_floor_s = budget.decode_floor_s}));
    const std::int64_t by_budget = progress.start_ns + bought;
    const std::int64_t by_stall = now_ns + floor_ns;
    const bool stalls_first = by_stall <= by_budget;
    const std::int64_t at = stalls_first ? by_stall : by_budget;
    const auto limit_s = static_cast<rlim_t>(at / ns_per_s + (at % ns_per_s != 0 ? 1 : 0));
    using Cause = DecodeProgress::Cause;
    const Cause cause = !stalls_first           ? Cause::Budget
                        : progress.yielded == 0 ? Cause::NoAudio
                                                : Cause::Stalled;
    const auto budget_s =
        static_cast<std::uint64_t>(bought / ns_per_s + (bought % ns_per_s != 0 ? 1 : 0));
    if (limit_s == progress.limit_s && cause == progress.cause &&
        (cause != Cause::Budget || budget_s == progress.budget_s)) {
        return;
    }
    set_cpu_limit(limit_s, cause == Cause::Budget ? decode_over_limit_detail(budget_s)
                                                  : decode_stalled_detail(budget.decode_floor_s,
                                                                          cause == Cause::Stalled));
    progress.limit_s = limit_s;
    progress.cause = cause;
    progress.budget_s = budget_s;
}

/// SIGXCPU: the helper's own limit, reached by the song being served, when
/// the kernel sent it (a positive code: `SI_KERNEL`). The song gets the
/// reply kept ready and the helper ends. One sent by another process
/// (`kill`, `sigqueue`, `tgkill`: a code of zero or less) is no limit of
/// the song's: the helper ends by it as by any other signal from outside,
/// and the program names it so. Comparing the helper's CPU time with its
/// limit misread the helper's own limit on a busy machine.
void on_cpu_limit(int signal, siginfo_t* info, void* /*context*/) {
    bool own = info != nullptr && info->si_code > 0;
    // The kernel that cannot queue a signal with its details sends it bare,
    // as from pid 0 by `kill`; so does a process outside the helper's pid
    // namespace. Bare, it is the helper's own limit when its CPU time has
    // reached the limit set. One whose limit was raised meanwhile reads as
    // from outside: the helper is then ended as by another process, which
    // blames no song.
    if (info != nullptr && info->si_code == SI_USER && info->si_pid == 0) {
        rlimit limit{};
        own = ::getrlimit(RLIMIT_CPU, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
              process_cpu_ns() / 1000000000 >= static_cast<std::int64_t>(limit.rlim_cur);
    }
    if (!own) {
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        (void)::sigaction(signal, &plain, nullptr);
        // Held back until the handler returns, then ends the helper.
        (void)::raise(signal);
        return;
    }
    const std::size_t bytes = cpu_budget.reply_bytes.load();
    std::size_t sent = 0;
    while (sent < bytes) {
        const ssize_t n =
            ::send(served_socket, cpu_budget.reply.data() + sent, bytes - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    ::_exit(cpu_limit_status);
}

void watch_cpu_limit() {
    struct sigaction on_limit {};
    on_limit.sa_sigaction = on_cpu_limit;
    sigemptyset(&on_limit.sa_mask);
    on_limit.sa_flags = SA_RESTART | SA_SIGINFO;
    (void)::sigaction(SIGXCPU, &on_limit, nullptr);
}

void limit_address_space() {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer reserves terabytes of shadow memory up front: a
    // limit on the address space would stop it before the first song. The
    // CPU limit still holds.
#else
    rlimit limit{};
    (void)::getrlimit(RLIMIT_AS, &limit);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > song_address_limit_bytes) {
        limit.rlim_cur = song_address_limit_bytes;
    } else {
        limit.rlim_cur = limit.rlim_max;
    }
    (void)::setrlimit(RLIMIT_AS, &limit);
#endif
}

/// Receives one request and its file; false when the program has gone.
bool receive_request(int socket, SongRequest& request, core::FileDescriptor& file,
                     std::string& path) {
    RequestHeader header;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    iovec vector{&header, sizeof header};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t n = 0;
    do {
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof header)) {
        return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            file = core::FileDescriptor(fd);
        }
    }
    if (file.get() < 0 || header.path_bytes > (1u << 16)) {
        return false;
    }
    path.resize(header.path_bytes);
    request = static_cast<SongRequest>(header.request);
    budget_in_force = header.budget;
    return read_all(socket, path.data(), path.size());
}

/// A helper ended by its CPU limit would otherwise leave a core image as
/// large as its address space wherever the program was started.
void forbid_core_dumps() {
    const rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
}

#ifdef __linux__
void* leave_with_the_program(void* socket) {
    // Data on the socket wakes no one here; only its other end closing does.
    pollfd end{*static_cast<int*>(socket), POLLRDHUP, 0};
    while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}
#endif

/// Ends the helper as soon as the program is gone, also while FFmpeg is
/// busy with a song and would not look at the socket before its CPU limit.
void watch_the_program(int& socket) {
#ifdef __linux__
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        return;
    }
    (void)::pthread_attr_setstacksize(&attributes, std::size_t{64} << 10);
    (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The watcher takes no signal: SIGXCPU must reach the thread that
    // writes the replies, which holds it back while it writes.
    sigset_t all{};
    sigset_t before{};
    sigfillset(&all);
    (void)::pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t watcher{};
    (void)::pthread_create(&watcher, &attributes, leave_with_the_program, &socket);
    (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::pthread_attr_destroy(&attributes);
#else
    (void)socket;
#endif
}

[[noreturn]] void serve(int socket) {
    // Room for whole messages of samples: a helper that waits for the
    // program to read costs two more wakes a message. The system may grant
    // less, which only costs those wakes.
    const int room = 4 << 20;
    (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    forbid_core_dumps();
    served_socket = socket;
    watch_cpu_limit();
    watch_the_program(socket);
    limit_address_space();
    for (;;) {
        SongRequest request{};
        core::FileDescriptor file;
        std::string path;
        if (!receive_request(socket, request, file, path)) {
            ::_exit(0);
        }
        start_cpu_budget(budget_in_force.open_s, over_limit_detail());
        errno = 0;
        serve_song(request, std::move(file), path, ReplyWriter(socket));
        // Whatever FFmpeg made of a refused allocation, the process that
        // saw one is not trusted with the next song.
        if (errno == ENOMEM) {
            ::_exit(out_of_memory_status);
        }
    }
}

// Runs before `main` in every program that links this file, so that no
// thread has started yet and the program's own start-up is skipped. The
// system's loader hands constructors the program's arguments.
[[gnu::constructor]] void serve_if_song_worker(int argc, char** argv, char** /*envp*/) {
    if (argc != 2 || argv == nullptr || argv[1] == nullptr || argv[1] != song_worker_mode) {
        return;
    }
    struct stat info {};
    if (::fstat(worker_socket, &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return;
    }
    serve(worker_socket);
}

/// The helper, started on the first song and kept for the next: a start
/// costs as much as a short song.
class Worker {
public:
    ~Worker() { stop(); }

    std::expected<void, SongRequestError>
    run(SongRequest request, int file, const std::filesystem::path& path,
        const std::function<bool(ReplyKind, std::string_view)>& on_message,
        const SamplesPlace& samples_at) {
        const std::lock_guard lock(mutex_);
        if (!helper_) {
            if (auto started = start(); !started) {
                return started;
            }
        }
        // A reply not read to its end leaves the rest on the socket, where
        // the next song would read it as its own: whatever ends the reading
        // early (a caller that cannot hold the song and throws among them),
        // this helper serves no other song.
        ReplyReading reading(*this);
        if (!send_request(request, file, path)) {
            return fail();
        }
        std::string payload;
        for (;;) {
            std::array<char, 5> head{};
            if (!read_all(socket_.get(), head.data(), head.size())) {
                return fail();
            }
            std::uint32_t size = 0;
            std::memcpy(&size, head.data() + 1, sizeof size);
            auto kind = static_cast<ReplyKind>(head[0]);
            if (size > largest_reply_message) {
                return refuse();
            }
            if (kind == ReplyKind::Samples) {
                char* to = samples_at ? samples_at(size) : nullptr;
                if (to == nullptr) {
                    return refuse();
                }
                if (!read_all(socket_.get(), to, size)) {
                    return fail();
                }
                continue;
            }
            payload.resize(size);
            if (!read_all(socket_.get(), payload.data(), size)) {
                return fail();
            }
            // The helper ends after it: waited for now, so that the next
            // song does not meet it gone and fail in its place.
            const bool helper_ends = kind == ReplyKind::LastError;
            if (helper_ends) {
                kind = ReplyKind::Error;
            }
            if (!on_message(kind, payload)) {
                return refuse();
            }
            if (kind == ReplyKind::Done) {
                reading.whole();
                return {};
            }
            if (kind == ReplyKind::Error) {
                reading.whole();
                // So does a helper that saw an allocation refused.
                if (helper_ends || payload.ends_with(over_limit_detail())) {
                    (void)stop();
                }
                return {};
            }
        }
    }

private:
    /// Stops the helper when the reply was not read whole.
    class ReplyReading {
    public:
        explicit ReplyReading(Worker& worker) : worker_(worker) {}
        ~ReplyReading() {
            if (!whole_) {
                worker_.discard();
            }
        }
        ReplyReading(const ReplyReading&) = delete;
        ReplyReading& operator=(const ReplyReading&) = delete;
        void whole() noexcept { whole_ = true; }

    private:
        Worker& worker_;
        bool whole_ = false;
    };

    std::expected<void, SongRequestError> start() {
        std::array<int, 2> ends{-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
            return transient(
                fmt::format("cannot start the helper process: {}", std::strerror(errno)));
        }
        core::FileDescriptor ours(ends[0]);
        core::FileDescriptor theirs(ends[1]);
        auto helper = core::start_helper(core::own_executable(), {std::string(song_worker_mode)},
                                         theirs.get(), worker_socket);
        if (!helper) {
            return transient(
                fmt::format("cannot start the helper process: {}", helper.error().message()));
        }
        helper_ = *helper;
        socket_ = std::move(ours);
        return {};
    }

    bool send_request(SongRequest request, int file, const std::filesystem::path& path) {
        RequestHeader header;
        header.request = static_cast<std::uint8_t>(request);
        header.budget = budget_in_force;
        const std::string& name = path.native();
        header.path_bytes =
            static_cast<std::uint32_t>(std::min<std::size_t>(name.size(), 1u << 16));
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
        // The path goes in the same write: the helper wakes once.
        std::array<iovec, 2> pieces{iovec{&header, sizeof header},
                                    iovec{const_cast<char*>(name.data()), header.path_bytes}};
        msghdr message{};
        message.msg_iov = pieces.data();
        message.msg_iovlen = pieces.size();
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &file, sizeof file);
        ssize_t n = 0;
        do {
            n = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < static_cast<ssize_t>(sizeof header)) {
            return false;
        }
        const auto sent = static_cast<std::size_t>(n) - sizeof header;
        return write_all(socket_.get(), name.data() + sent, header.path_bytes - sent);
    }

    /// The helper ended before its reply did: reaped, and the song fails
    /// with what ended it. Only a limit of the helper's own reached is the
    /// song's doing; a signal from elsewhere, or the end of the CPU time this
    /// program was itself given, is not.
    std::expected<void, SongRequestError> fail() {
        rusage before{};
        (void)::getrusage(RUSAGE_CHILDREN, &before);
        const auto ended = stop();
        rusage after{};
        (void)::getrusage(RUSAGE_CHILDREN, &after);
        if (!ended || (ended->exited && ended->exit_status == 0)) {
            return std::unexpected(
                SongRequestError{"the helper process ended before its reply", false});
        }
        if (ended->exited) {
            // A helper at its CPU limit says so before it ends; one that
            // could not is still at a limit of its own.
            if (ended->exit_status == out_of_memory_status ||
                ended->exit_status == cpu_limit_status) {
                return std::unexpected(SongRequestError{over_limit_detail(), false});
            }
            return std::unexpected(SongRequestError{
                fmt::format("the song's helper process ended with status {}", ended->exit_status),
                false});
        }
        const int signal = ended->signal;
        if (signal == SIGXCPU || signal == SIGKILL) {
            // The helper's budget never reaches past the hard limit it
            // inherits: at that limit the system ends it, by either signal.
            rlimit inherited{};
            (void)::getrlimit(RLIMIT_CPU, &inherited);
            const double used_s = cpu_seconds(after) - cpu_seconds(before);
            if (inherited.rlim_max != RLIM_INFINITY &&
                used_s + 0.25 >= static_cast<double>(inherited.rlim_max)) {
                return transient(fmt::format(
                    "the song's helper process used up the {} CPU-seconds this program may use",
                    inherited.rlim_max));
            }
        }
        // A fault of the helper's own may be the song's doing; any other
        // signal was sent from elsewhere. A SIGXCPU among them: the helper
        // answers its own limit's and ends by one sent from outside.
        const bool fault = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL ||
                           signal == SIGFPE || signal == SIGABRT || signal == SIGSYS ||
                           signal == SIGTRAP;
        if (fault) {
            return std::unexpected(SongRequestError{
                fmt::format("the song's helper process ended by signal {}", signal), false});
        }
        return transient(
            fmt::format("the song's helper process was ended from outside by signal {}", signal));
    }

    static std::unexpected<SongRequestError> transient(std::string detail) {
        return std::unexpected(SongRequestError{std::move(detail), true});
    }

    static double cpu_seconds(const rusage& usage) {
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    /// The helper said what no reply says: it is not trusted further.
    std::expected<void, SongRequestError> refuse() {
        discard();
        return std::unexpected(SongRequestError{over_limit_detail(), false});
    }

    /// Ends the helper at once, whatever it is doing.
    void discard() {
        if (helper_) {
            ::kill(static_cast<pid_t>(helper_->pid), SIGKILL);
        }
        (void)stop();
    }

    std::optional<core::ProcessOutput> stop() {
        socket_.reset();
        if (!helper_) {
            return std::nullopt;
        }
        auto ended = core::wait_helper(*helper_);
        helper_.reset();
        if (!ended) {
            return std::nullopt;
        }
        return *ended;
    }

    std::mutex mutex_;
    std::optional<core::Helper> helper_;
    core::FileDescriptor socket_;
};

} // namespace

std::string over_limit_detail() {
    return fmt::format(
        "its tags or metadata cost more than {} CPU-seconds or {} MiB of address space to read",
        budget_in_force.open_s, song_address_limit_bytes >> 20);
}

void set_song_cpu_budget(const SongCpuBudget& budget) {
    budget_in_force = budget;
}

SongCpuBudget song_cpu_budget() {
    return budget_in_force;
}

std::string decode_over_limit_detail(std::uint64_t cpu_s) {
    return fmt::format("its audio cost more than {} CPU-seconds to decode", cpu_s);
}

std::string decode_stalled_detail(std::uint64_t cpu_s, bool yielded_any) {
    if (!yielded_any) {
        return fmt::format("it yielded no audio in its first {} CPU-seconds of decoding", cpu_s);
    }
    return fmt::format(
        "it stopped yielding audio: {} CPU-seconds of decoding went by without yielding more audio",
        cpu_s);
}

void start_decode_budget(std::uint64_t held_bytes) {
    progress = DecodeProgress{};
    progress.active = true;
    progress.held_bytes = held_bytes;
    progress.start_ns = process_cpu_ns();
    update_decode_limit(progress.start_ns);
}

void decode_read(std::uint64_t packet_bytes) {
    if (progress.active) {
        progress.packet_bytes = packet_bytes > UINT64_MAX - progress.packet_bytes
                                    ? UINT64_MAX
                                    : progress.packet_bytes + packet_bytes;
    }
}

void decode_yielded(std::uint64_t samples) {
    if (!progress.active) {
        return;
    }
    // The first samples are looked at at once: a song that yielded any is
    // not told it yielded none.
    const bool first = progress.yielded == 0 && samples > 0;
    progress.yielded =
        samples > UINT64_MAX - progress.yielded ? UINT64_MAX : progress.yielded + samples;
    progress.unlooked += samples;
    if (progress.unlooked < song_decode_check_samples && !first) {
        return;
    }
    progress.unlooked = 0;
    update_decode_limit(process_cpu_ns());
}

void ReplyWriter::send(ReplyKind kind, std::string_view payload) const {
    const CpuSignalHeld held;
    auto head = message_head(kind, payload);
    std::array<iovec, 3> pieces{iovec{held_.data(), held_.size()}, iovec{head.data(), head.size()},
                                iovec{const_cast<char*>(payload.data()), payload.size()}};
    if (!write_all(socket_, pieces)) {
        ::_exit(0);
    }
    held_.clear();
}

void ReplyWriter::hold(ReplyKind kind, std::string_view payload) const {
    const auto head = message_head(kind, payload);
    held_.append(head.data(), head.size());
    held_.append(payload);
}

void ReplyWriter::send_samples(std::span<const float> samples) const {
    send(ReplyKind::Samples,
         std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size_bytes()));
}

std::expected<void, SongRequestError>
run_song_request(SongRequest request, int file, const std::filesystem::path& path,
                 const std::function<bool(ReplyKind, std::string_view)>& on_message,
                 const SamplesPlace& samples_at) {
    static Worker worker;
    return worker.run(request, file, path, on_message, samples_at);
}

} // namespace tavelark::audio
