#include "core/fs.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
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
        std::optional<int> error;         // errno
        std::optional<std::string> after; // none: no file at the path
    };
    const std::vector<Case> cases = {
        {"new file", std::nullopt, Existing::Truncate, "abc", std::nullopt, "abc"},
        {"longer file cut to the new bytes", "0123456789", Existing::Truncate, "ab", std::nullopt,
         "ab"},
        {"nothing to write empties the file", "x", Existing::Truncate, "", std::nullopt, ""},
        {"new file, exclusively", std::nullopt, Existing::Refuse, "abc", std::nullopt, "abc"},
        {"existing file kept", "keep", Existing::Refuse, "new", EEXIST, "keep"},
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
            EXPECT_EQ(written.error().code, *c.error);
            EXPECT_EQ(written.error().path, path);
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
    EXPECT_EQ(missing.error().kind, OsError::Kind::NotFound);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().path, dir / "no" / "f.txt");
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
        EXPECT_EQ(created.error().code, EFBIG);
        EXPECT_EQ(created.error().path, dir / "new.txt");
        EXPECT_FALSE(fs::exists(dir / "new.txt"));

        // Written over in place: what was written before the failure stays.
        const auto truncated = write_file(dir / "old.txt", bytes);
        ASSERT_FALSE(truncated.has_value());
        EXPECT_EQ(truncated.error().code, EFBIG);
    }
    EXPECT_EQ(test::read_file(dir / "old.txt"), bytes.substr(0, 16));

    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full to refuse a write";
    }
    const auto full = write_file("/dev/full", "abc");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().code, ENOSPC);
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
    EXPECT_EQ(missing.error().kind, OsError::Kind::NotFound);
    EXPECT_EQ(missing.error().path, dir / "missing");
    const auto folder = read_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, EISDIR);
    EXPECT_EQ(folder.error().path, dir.path());
}

TEST(ReadText, RefusesBytesThatAreNotUtf8) {
    TempDir dir;
    test::write_file(dir / "ok.txt", "caf\xc3\xa9\n");
    test::write_file(dir / "latin1.txt", "caf\xe9\n");
    const auto ok = read_text(dir / "ok.txt");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "caf\xc3\xa9\n");
    const auto latin1 = read_text(dir / "latin1.txt");
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().kind, OsError::Kind::NotUtf8);
    EXPECT_EQ(latin1.error().message(), "stream did not contain valid UTF-8");
    const auto missing = read_text(dir / "missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, OsError::Kind::NotFound);
}

TEST(RenameOver, ReplacesTheTargetOrReportsWhy) {
    TempDir dir;
    test::write_file(dir / "new", "new");
    test::write_file(dir / "old", "old");
    ASSERT_TRUE(rename_over(dir / "new", dir / "old"));
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_EQ(test::read_file(dir / "old"), "new");

    const auto gone = rename_over(dir / "new", dir / "old");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, OsError::Kind::NotFound);
    EXPECT_EQ(test::read_file(dir / "old"), "new");
}

TEST(MakeDirectories, CreatesEveryMissingAncestorOrReportsWhy) {
    TempDir dir;
    ASSERT_TRUE(make_directories(dir / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(make_directories(dir / "a" / "b")); // already there

    test::write_file(dir / "file", "x");
    const auto blocked = make_directories(dir / "file" / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, ENOTDIR);
    EXPECT_EQ(blocked.error().path, dir / "file" / "sub");
}

TEST(SameFile, MatchesOneFileHoweverItIsSpelled) {
    TempDir dir;
    test::write_file(dir / "a", "same bytes");
    test::write_file(dir / "b", "same bytes");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "a", dir / "link");
    fs::create_hard_link(dir / "a", dir / "hard");
    struct Case {
        std::string name;
        fs::path first;
        fs::path second;
        bool same;
    };
    const std::vector<Case> cases = {
        {"itself", dir / "a", dir / "a", true},
        {"through a symbolic link", dir / "a", dir / "link", true},
        {"through a hard link", dir / "hard", dir / "a", true},
        {"through ..", dir / "sub" / ".." / "a", dir / "a", true},
        {"another file with the same bytes", dir / "a", dir / "b", false},
        {"a missing file", dir / "a", dir / "missing", false},
        {"both missing", dir / "missing", dir / "missing", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_file(c.first, c.second), c.same);
        EXPECT_EQ(same_file(c.second, c.first), c.same);
    }
}

} // namespace
} // namespace tavelark::core
