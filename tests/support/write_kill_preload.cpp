// Preloaded into a program under test (LD_PRELOAD): counts its writes to
// files and its renames, and kills it just before a chosen one, so that a
// test sees what a crash at that point leaves behind.
//
//   TAVELARK_KILL_AT_WRITE=N    SIGKILL just before write call N (from 1):
//                               write on a descriptor above 2, pwrite, pwrite64
//   TAVELARK_KILL_AT_RENAME=N   the same for rename, renameat and renameat2
//   TAVELARK_WRITE_COUNTS=path  on a normal exit, "writes N\nrenames M\n"
//   TAVELARK_CLOCK_AHEAD_S=N    the wall clock (clock_gettime of CLOCK_REALTIME)
//                               reads N seconds later than it is
//   TAVELARK_KILL_SIGNAL=S      signal S instead of SIGKILL, to the process
//                               group the program then leads (as Ctrl-C
//                               reaches a program and its children); the
//                               calling thread waits there for its end
//
// Only libc is used here (no static guards, no exceptions), so that the
// library brings no runtime of its own into the program it watches.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, off64_t);
using RenameFn = int (*)(const char*, const char*);
using RenameatFn = int (*)(int, const char*, int, const char*);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned int);
using ClockGettimeFn = int (*)(clockid_t, struct timespec*);

std::atomic<std::uint64_t> writes{0};
std::atomic<std::uint64_t> renames{0};
// 0: never.
std::uint64_t kill_at_write = 0;
std::uint64_t kill_at_rename = 0;
std::uint64_t clock_ahead_s = 0;
int kill_signal = SIGKILL;
char counts_path[4096] = {};

// The next definition of `name` after this library (libc's), looked up on
// first use: other libraries may write before this one's constructor runs.
template <typename F> F next(std::atomic<F>& slot, const char* name) {
    F found = slot.load(std::memory_order_relaxed);
    if (found == nullptr) {
        found = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        slot.store(found, std::memory_order_relaxed);
    }
    return found;
}

std::atomic<WriteFn> real_write{nullptr};
std::atomic<PwriteFn> real_pwrite{nullptr};
std::atomic<Pwrite64Fn> real_pwrite64{nullptr};
std::atomic<RenameFn> real_rename{nullptr};
std::atomic<RenameatFn> real_renameat{nullptr};
std::atomic<Renameat2Fn> real_renameat2{nullptr};
std::atomic<ClockGettimeFn> real_clock_gettime{nullptr};

void count(std::atomic<std::uint64_t>& counter, std::uint64_t kill_at) {
    if (counter.fetch_add(1) + 1 != kill_at) {
        return;
    }
    if (kill_signal == SIGKILL) {
        kill(getpid(), SIGKILL);
        return;
    }
    // Whatever the program does about the signal, it never gets past this
    // call: the point stays exactly where the test put it.
    kill(0, kill_signal);
    for (;;) {
        pause();
    }
}

// The environment is read and changed here without getenv and unsetenv: a
// program may define its own (bash does), which then stand in for libc's.
const char* find_variable(const char* name) {
    const size_t length = strlen(name);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') {
            return *entry + length + 1;
        }
    }
    return nullptr;
}

std::uint64_t number_of(const char* name) {
    const char* text = find_variable(name);
    return text == nullptr ? 0 : strtoull(text, nullptr, 10);
}

__attribute__((constructor)) void start() {
    kill_at_write = number_of("TAVELARK_KILL_AT_WRITE");
    kill_at_rename = number_of("TAVELARK_KILL_AT_RENAME");
    clock_ahead_s = number_of("TAVELARK_CLOCK_AHEAD_S");
    if (const std::uint64_t chosen = number_of("TAVELARK_KILL_SIGNAL");
        chosen > 0 && chosen < 65 && chosen != SIGKILL) {
        kill_signal = static_cast<int>(chosen);
        // A group of its own, so that the signal reaches the program and
        // its children and never the test that started it.
        setpgid(0, 0);
    }
    if (const char* path = find_variable("TAVELARK_WRITE_COUNTS")) {
        snprintf(counts_path, sizeof counts_path, "%s", path);
    }
    // The program's own children (a shell, ssh, rsync) are neither counted
    // nor killed. The list is the one main receives, changed in place.
    char** kept = environ;
    for (char** entry = environ;; ++entry) {
        if (*entry != nullptr && strncmp(*entry, "LD_PRELOAD=", 11) == 0) {
            continue;
        }
        *kept++ = *entry;
        if (*entry == nullptr) {
            break;
        }
    }
}

__attribute__((destructor)) void stop() {
    if (counts_path[0] == '\0') {
        return;
    }
    const int fd = open(counts_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    char text[128];
    const int size = snprintf(text, sizeof text, "writes %llu\nrenames %llu\n",
                              static_cast<unsigned long long>(writes.load()),
                              static_cast<unsigned long long>(renames.load()));
    // Not counted: straight to libc.
    if (size > 0) {
        (void)next(real_write, "write")(fd, text, static_cast<size_t>(size));
    }
    close(fd);
}

} // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t size) {
    if (fd > 2) {
        count(writes, kill_at_write);
    }
    return next(real_write, "write")(fd, buf, size);
}

ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset) {
    count(writes, kill_at_write);
    return next(real_pwrite, "pwrite")(fd, buf, size, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t size, off64_t offset) {
    count(writes, kill_at_write);
    return next(real_pwrite64, "pwrite64")(fd, buf, size, offset);
}

int rename(const char* from, const char* to) {
    count(renames, kill_at_rename);
    return next(real_rename, "rename")(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    count(renames, kill_at_rename);
    return next(real_renameat, "renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    count(renames, kill_at_rename);
    return next(real_renameat2, "renameat2")(from_dir, from, to_dir, to, flags);
}

int clock_gettime(clockid_t clock, struct timespec* now) {
    const int got = next(real_clock_gettime, "clock_gettime")(clock, now);
    if (got == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        now->tv_sec += static_cast<time_t>(clock_ahead_s);
    }
    return got;
}

} // extern "C"
