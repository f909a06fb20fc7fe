#include "core/interrupt.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tavelark::core {
namespace {

namespace fs = std::filesystem;

// Makes the empty file `path`, as a forked child may.
void touch(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
}

// A release that a thread made itself and then drops, reporting what came
// of it, and an interrupt that comes before or after the drop: whichever
// comes first, either the thread's report is said and the interrupt
// releases nothing, or the interrupt runs the release once more and the
// thread says nothing. Never both, never neither.
TEST(ReleaseOnInterrupt, ADropMeetsAnInterruptEitherBeforeOrAfterIt) {
    struct Case {
        const char* name;
        bool interrupt_first;
    };
    for (const Case c :
         {Case{"dropped, then interrupted", false}, Case{"interrupted, then dropped", true}}) {
        SCOPED_TRACE(c.name);
        const test::TempDir dir;
        const fs::path released = dir.path() / "released";
        const fs::path reported = dir.path() / "reported";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!end_runs_on_interrupt()) {
                ::_exit(2);
            }
            ReleaseOnInterrupt release([&] { touch(released); });
            if (c.interrupt_first) {
                // Its thread has the signal but waits for the record, held
                // here meanwhile (as while an entry is made): the drop
                // comes before the interrupt acts.
                const auto held = hold_leftovers();
                ::kill(::getpid(), SIGTERM);
                while (!interrupt_under_way()) {
                    ::usleep(1'000);
                }
            }
            release.clear_then([&] { touch(reported); });
            if (!c.interrupt_first) {
                ::kill(::getpid(), SIGTERM);
            }
            while (true) {
                ::pause();
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
        EXPECT_EQ(fs::exists(released), c.interrupt_first);
        EXPECT_EQ(fs::exists(reported), !c.interrupt_first);
    }
}

} // namespace
} // namespace tavelark::core
