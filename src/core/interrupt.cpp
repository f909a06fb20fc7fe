#include "core/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <system_error>

namespace tavelark::core {
namespace {

std::mutex& record_lock() {
    static std::mutex lock;
    return lock;
}

// Kept for the life of the process: the interrupt thread may read it
// while static objects are destroyed at exit.
std::map<std::filesystem::path, Leftover>& record() {
    static auto* entries = new std::map<std::filesystem::path, Leftover>();
    return *entries;
}

void remove_entry(const std::filesystem::path& path, Leftover kind) noexcept {
    if (kind == Leftover::File) {
        ::unlink(path.c_str());
        return;
    }
    // remove_all removes a link where it finds one, never what it leads to.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

sigset_t interrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void* take_interrupts(void*) {
    const sigset_t set = interrupts();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    // Never unlocked: whatever would record or drop an entry now waits
    // for the end of the process.
    record_lock().lock();
    for (const auto& [path, kind] : record()) {
        remove_entry(path, kind);
    }
    ::_exit(128 + signal);
}

} // namespace

std::unique_lock<std::mutex> hold_leftovers() {
    return std::unique_lock<std::mutex>(record_lock());
}

void record_leftover(const std::unique_lock<std::mutex>& /*held*/,
                     const std::filesystem::path& path, Leftover kind) {
    record().insert_or_assign(path, kind);
}

void forget_leftover(const std::filesystem::path& path) {
    const auto held = hold_leftovers();
    record().erase(path);
}

void remove_leftover(const std::filesystem::path& path, Leftover kind) {
    const auto held = hold_leftovers();
    remove_entry(path, kind);
    record().erase(path);
}

bool end_runs_on_interrupt() noexcept {
    const sigset_t set = interrupts();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return false;
    }
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, take_interrupts, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return false;
    }
    pthread_detach(thread);
    return true;
}

} // namespace tavelark::core
