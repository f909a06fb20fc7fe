#include "core/fs.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(WriteFile, CreatesOrTruncatesAndNeverReplacesWhatItMustNot) {
    struct Case {
        std::string name;
        std::optional<std::string> before; // the file at the path beforehand
        Existing existing;
        std::string bytes;
        std::optional<std::errc> error;
        std::optional<std::string> after; // none: no file at the path
    };
    const std::vector<Case> cases = {
        {"new file", std::nullopt, Existing::Truncate, "abc", std::nullopt, "abc"},
        {"longer file cut to the new bytes", "0123456789", Existing::Truncate, "ab", std::nullopt,
         "ab"},
        {"nothing to write empties the file", "x", Existing::Truncate, "", std::nullopt, ""},
        {"new file, exclusively", std::nullopt, Existing::Refuse, "abc", std::nullopt, "abc"},
        {"existing file kept", "keep", Existing::Refuse, "new", std::errc::file_exists, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "f.txt";
        if (c.before) {
            test::write_file(path, *c.before);
        }
        const auto written = write_file(path, c.bytes, c.existing);
        if (c.error) {
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error(), std::make_error_code(*c.error));
        } else {
            EXPECT_TRUE(written.has_value()) << written.error().message();
        }
        ASSERT_EQ(fs::exists(path), c.after.has_value());
        if (c.after) {
            EXPECT_EQ(test::read_file(path), *c.after);
        }
    }

    TempDir dir;
    const auto missing = write_file(dir / "no" / "f.txt", "abc");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

// Caps the size of files this process writes (16 bytes) while it lives; a
// write beyond it then fails with EFBIG instead of raising SIGXFSZ.
class FileSizeCap {
public:
    FileSizeCap() {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = saved_;
        capped.rlim_cur = 16;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeCap(const FileSizeCap&) = delete;
    FileSizeCap& operator=(const FileSizeCap&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
    bool ok_ = false;
};

TEST(WriteFile, ReportsAFailedWriteAndRemovesOnlyAFileItCreated) {
    TempDir dir;
    const std::string bytes(100, 'x');
    {
        FileSizeCap cap;
        ASSERT_TRUE(cap.ok());
        const auto created = write_file(dir / "new.txt", bytes, Existing::Refuse);
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), std::make_error_code(std::errc::file_too_large));
        EXPECT_FALSE(fs::exists(dir / "new.txt"));

        // Written over in place: what was written before the failure stays.
        const auto truncated = write_file(dir / "old.txt", bytes);
        ASSERT_FALSE(truncated.has_value());
        EXPECT_EQ(truncated.error(), std::make_error_code(std::errc::file_too_large));
    }
    EXPECT_EQ(test::read_file(dir / "old.txt"), bytes.substr(0, 16));

    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full to refuse a write";
    }
    const auto full = write_file("/dev/full", "abc");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), std::make_error_code(std::errc::no_space_on_device));
}

TEST(ReadFile, ReadsEveryByteOrTheSystemError) {
    TempDir dir;
    // Empty, binary with a NUL, and longer than one 64 KiB piece.
    const std::vector<std::string> contents = {"", std::string("a\0b\xff", 4),
                                               std::string(200000, 'x')};
    for (const std::string& bytes : contents) {
        SCOPED_TRACE(bytes.size());
        ASSERT_TRUE(write_file(dir / "f", bytes));
        const auto read = read_file(dir / "f");
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, bytes);
    }
    const auto missing = read_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().value(), ENOENT);
    const auto folder = read_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().value(), EISDIR);
}

} // namespace
} // namespace tavelark::core
