/*
 * Checks that `FileDescriptor` closes what it owns once, reads and writes whole pieces, and keeps
 * the errno of a failure. The plain tests work on files in a temporary folder, the harder ones on
 * pipes. In the pipe test one thread writes, the main thread reads and a third keeps sending
 * SIGUSR1 to both, so that blocked calls return early and have to be resumed. The handler shares
 * its counters and the reader's thread id through globals, and the id must be set before the
 * threads start.
 */
#include "core/file_descriptor.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavelark::core {
namespace {

using test::TempDir;

bool is_open_descriptor(int fd) {
    // F_GETFD changes nothing and fails for a number that is not open. It can't tell who opened
    // the number, so a descriptor opened meanwhile could take the number over and make a closed
    // one look open.
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FileDescriptor, ClosesWhatItOwnsExactlyOnce) {
    TempDir dir;
    test::write_file(dir / "f", "x");
    int raw = -1;
    {
        auto opened = FileDescriptor::open(dir / "f", O_RDONLY);
        ASSERT_TRUE(opened);
        raw = opened->get();
        EXPECT_TRUE(is_open_descriptor(raw));
        // The caller asked for O_RDONLY alone, so `open` adds close-on-exec itself; without it the
        // descriptor would leak into programs the process starts.
        EXPECT_NE(::fcntl(raw, F_GETFD) & FD_CLOEXEC, 0);

        FileDescriptor moved = std::move(*opened);
        // The source of a move must be empty. If it kept the number, both destructors would close
        // it, and the second close could hit a file opened in between.
        EXPECT_FALSE(opened->is_open());
        EXPECT_EQ(moved.get(), raw);
        FileDescriptor assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved.is_open());
        EXPECT_TRUE(is_open_descriptor(raw));
    }
    // Three objects have gone out of scope here, and just `assigned` still owned the number.
    EXPECT_FALSE(is_open_descriptor(raw));

    const auto missing = FileDescriptor::open(dir / "missing", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, OsError::Kind::NotFound);
    EXPECT_EQ(missing.error().path, dir / "missing");
}

TEST(FileDescriptor, ReadsUpToALimitAndAtAnOffset) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 100000; ++i) {
        bytes.push_back(static_cast<char>('a' + i % 26));
    }
    test::write_file(dir / "f", bytes);
    auto file = FileDescriptor::open(dir / "f", O_RDONLY);
    ASSERT_TRUE(file);

    struct LimitCase {
        std::uint64_t limit;
        std::size_t want;
    };
    // The limit caps what is read and is no error: 10 gives the first 10 of the 100000 bytes, and
    // 1000000 gives the whole file.
    for (const LimitCase c : {LimitCase{0, 0}, LimitCase{10, 10}, LimitCase{99999, 99999},
                              LimitCase{100000, 100000}, LimitCase{1000000, 100000}}) {
        SCOPED_TRACE(c.limit);
        // `read_all` starts at the current position, which the round before moved, so each round
        // has to rewind.
        ASSERT_EQ(::lseek(file->get(), 0, SEEK_SET), 0);
        const auto read = file->read_all(c.limit);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, bytes.substr(0, c.want));
    }

    struct AtCase {
        std::uint64_t offset;
        std::size_t size;
        std::size_t want;
    };
    // At offset 99996 four bytes are left, so a buffer of 8 gets a short read of 4. At the end and
    // past it the read succeeds with 0 bytes.
    for (const AtCase c : {AtCase{0, 8, 8}, AtCase{99990, 8, 8}, AtCase{99996, 8, 4},
                           AtCase{100000, 8, 0}, AtCase{200000, 8, 0}}) {
        SCOPED_TRACE(c.offset);
        std::vector<std::uint8_t> buffer(c.size);
        const auto read = file->read_at(c.offset, buffer);
        ASSERT_TRUE(read);
        ASSERT_EQ(*read, c.want);
        // `substr` throws for a start past the end of the string, so the offset 200000 is brought
        // down to 100000, where it gives an empty string.
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.want)),
                  bytes.substr(static_cast<std::size_t>(std::min<std::uint64_t>(c.offset, 100000)),
                               c.want));
    }
}

// A write at an offset lands there whole, past the end too (the gap reads
// as zeros), and leaves the file position where it was; a descriptor open
// only to read reports its errno.
TEST(FileDescriptor, WritesAtAnOffsetWithoutMovingThePosition) {
    TempDir dir;
    test::write_file(dir / "f", "0123456789");
    auto file = FileDescriptor::open(dir / "f", O_RDWR);
    ASSERT_TRUE(file);
    // A position away from both the start and the end shows any movement, including a rewind.
    ASSERT_EQ(::lseek(file->get(), 3, SEEK_SET), 3);
    struct Case {
        std::uint64_t offset;
        std::string bytes;
        std::string after;
    };
    // Each row writes to the file the row before left, so their order matters. After the second
    // the file has 11 bytes; writing at 13 leaves bytes 11 and 12 as zeros and makes the length
    // 14. The explicit 14 keeps the string from ending at the first NUL.
    const Case cases[] = {
        {2, "ab", "01ab456789"},
        {8, "xyz", "01ab4567xyz"},
        {13, "!", std::string("01ab4567xyz\0\0!", 14)},
        {0, "", std::string("01ab4567xyz\0\0!", 14)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const auto written = file->write_at(
            c.offset,
            std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(test::read_file(dir / "f"), c.after);
        EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), 3);
    }
    auto reader = FileDescriptor::open(dir / "f", O_RDONLY);
    ASSERT_TRUE(reader);
    const std::uint8_t byte = 1;
    const auto refused = reader->write_at(0, std::span(&byte, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EBADF);
}

// Globals, since a signal handler is given nothing but the signal number.
pthread_t reading_thread{};
std::atomic<unsigned> reader_interruptions{0};
std::atomic<unsigned> writer_interruptions{0};
void count_interruption(int) {
    auto& count = ::pthread_equal(::pthread_self(), reading_thread) ? reader_interruptions
                                                                    : writer_interruptions;
    count.fetch_add(1, std::memory_order_relaxed);
}

// Installs a handler for SIGUSR1 without SA_RESTART, so that a blocked read
// or write returns early: with EINTR before any byte moved, else short.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = count_interruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        // The previous action is saved in the same call, and the destructor puts it back so that
        // later tests don't inherit the handler.
        ok_ = ::sigaction(SIGUSR1, &action, &saved_) == 0;
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &saved_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

private:
    struct sigaction saved_ {};
    bool ok_ = false;
};

TEST(FileDescriptor, CarriesEveryByteThroughAPipeWhileSignalsInterruptBothEnds) {
    InterruptingSignal signal;
    ASSERT_TRUE(signal.ok());
    // Should the reader give up early, the writer gets EPIPE as an error to report; by default
    // SIGPIPE would end the whole test program.
    const auto previous_pipe_handler = std::signal(SIGPIPE, SIG_IGN);
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    FileDescriptor reader(ends[0]);
    FileDescriptor writer(ends[1]);
#ifdef F_SETPIPE_SZ
    // A small pipe keeps the writer blocked, and so interruptible, most of
    // the time.
    ::fcntl(writer.get(), F_SETPIPE_SZ, 4096);
#endif
    // Far more than any pipe holds, in a pattern that shows a lost or
    // repeated piece.
    std::string bytes(4 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
    }
    reader_interruptions = 0;
    writer_interruptions = 0;
    // Set before either thread starts: the handler compares against it to tell which end was
    // interrupted.
    reading_thread = ::pthread_self();
    std::atomic<bool> done{false};
    std::expected<void, OsError> written;
    std::thread writing([&] {
        // The reader first waits on an empty pipe through a run of signals.
        while (reader_interruptions.load() < 100) {
            ::sched_yield();
        }
        // The `reset` after this closes the last write end, which is what lets the reader see the
        // end of the data.
        written = writer.write_all(bytes);
        writer.reset();
    });
    const pthread_t writing_thread = writing.native_handle();
    std::thread interrupting([&] {
        while (!done.load()) {
            ::pthread_kill(writing_thread, SIGUSR1);
            ::pthread_kill(reading_thread, SIGUSR1);
            ::sched_yield();
        }
    });
    // The limit is one more than was sent, so reading stops at the closed pipe and not at the
    // limit, and one surplus byte would show in the size.
    const auto read = reader.read_all(bytes.size() + 1);
    // A reader that gave up must not leave the writer blocked on a full pipe.
    reader.reset();
    writing.join();
    done = true;
    interrupting.join();

    std::signal(SIGPIPE, previous_pipe_handler);
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->size(), bytes.size());
    EXPECT_TRUE(*read == bytes);
    // Shows that the writer really was interrupted; otherwise the test would pass without trying
    // the resumed writes. The reader needs no such check, as the writer waits for 100
    // interruptions there.
    EXPECT_GT(writer_interruptions.load(), 0u);
}

TEST(FileDescriptor, ReportsAFailedWriteWithItsErrno) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    FileDescriptor writer(ends[1]);
    FileDescriptor(ends[0]).reset(); // no reader any more
    // The signal has to be ignored for the write to return EPIPE at all.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const auto written = writer.write_all("to nobody");
    std::signal(SIGPIPE, previous);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EPIPE);
    EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
}

} // namespace
} // namespace tavelark::core
