/*
 * Checks that `copy_sparse` makes an exact copy without spending disk on holes or zeros, and that
 * it refuses sources and targets it must not touch. `make_file` builds sources with holes by
 * writing at offsets, and `disk_bytes` measures the blocks a copy really takes, which its length
 * does not tell. The copy needs a free target name, so a target left by an earlier case has to be
 * removed first.
 */
#include "core/file_copy.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tavelark::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr std::uint64_t mib = 1024 * 1024;

// The disk the blocks of `path` take, in bytes.
std::uint64_t disk_bytes(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // `st_blocks` counts units of 512 bytes, whatever block size the file system uses.
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// A file of `length` bytes holding `writes` (offset, bytes) and holes
// elsewhere.
void make_file(const fs::path& path, std::uint64_t length,
               const std::vector<std::pair<std::uint64_t, std::string>>& writes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, bytes] : writes) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Setting the length last turns the space after the final write into a hole. In the 24 MiB
    // case the data stops just past 20 MiB, so nearly 4 MiB of hole end the file.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
    ASSERT_EQ(::close(fd), 0);
}

std::string bytes_of(const fs::path& path) {
    return test::read_file(path);
}

// What the copy holds is the source's bytes and length; what it costs is
// the source's data, never its holes, nor runs of zeros written out.
TEST(CopySparse, CopiesTheBytesAndTakesOnlyTheDiskTheDataNeeds) {
    const TempDir dir;
    std::string pattern(mib, 'x');
    // The letters repeat every 182 bytes, the least common multiple of 7 and 26. No power of two
    // is a multiple of that, so a block copied to the wrong place changes the bytes.
    for (std::size_t i = 0; i < pattern.size(); i += 7) {
        pattern[i] = static_cast<char>('a' + i % 26);
    }
    struct Case {
        std::string name;
        std::uint64_t length;
        std::vector<std::pair<std::uint64_t, std::string>> writes;
        std::uint64_t most_disk; ///< bytes the copy may take
    };
    // The case with holes may take 1 MiB for the pattern and 64 KiB for each of its three pieces,
    // 1245184 bytes against a length of 24 MiB. The next case allows 64 KiB for 8 MiB of written
    // zeros, so these must become holes in the copy.
    const Case cases[] = {
        {"an empty file", 0, {}, 0},
        {"holes before, between and after the data",
         24 * mib,
         {{0, "abc"}, {4 * mib, pattern}, {20 * mib, "end"}},
         mib + 3 * 64 * 1024},
        {"eight MiB of zeros written out, then a byte",
         8 * mib + 1,
         {{0, std::string(8 * mib, '\0')}, {8 * mib, "z"}},
         64 * 1024},
        {"data to the end, no hole", 2 * mib, {{0, pattern}, {mib, pattern}}, 2 * mib + 64 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path from = dir / "from";
        const fs::path to = dir / "to";
        fs::remove(to);
        make_file(from, c.length, c.writes);
        const auto copied = copy_sparse(from, to, 1ULL << 40);
        ASSERT_TRUE(copied) << copied.error().message();
        EXPECT_EQ(fs::file_size(to), c.length);
        EXPECT_LE(disk_bytes(to), c.most_disk);
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
        EXPECT_TRUE(bytes_of(to) == bytes_of(from));
    }
}

// Nothing is copied from what is not a regular file within the limit, and
// nothing already at the target is written over or through.
TEST(CopySparse, RefusesASourceItMustNotReadAndATargetItMustNotWrite) {
    const TempDir dir;
    const fs::path file = dir / "file";
    test::write_file(file, "data");
    const fs::path fifo = dir / "fifo";
    // Nobody writes to this FIFO, so an open for reading that waits for a writer would hang the
    // test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path taken = dir / "taken";
    test::write_file(taken, "mine");
    const fs::path link = dir / "link";
    // The link dangles: a copy that wrote through it would create `elsewhere`, which is checked
    // for below.
    fs::create_symlink(dir / "elsewhere", link);
    struct Case {
        std::string name;
        fs::path from;
        fs::path to;
        std::uint64_t limit;
        OsError::Kind kind;
    };
    const Case cases[] = {
        {"a FIFO as the source", fifo, dir / "a", 100, OsError::Kind::NotRegular},
        {"a source past the limit", file, dir / "b", 3, OsError::Kind::TooLarge},
        {"no source", dir / "missing", dir / "c", 100, OsError::Kind::NotFound},
        {"a file at the target", file, taken, 100, OsError::Kind::Exists},
        {"a link at the target", file, link, 100, OsError::Kind::Link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copied = copy_sparse(c.from, c.to, c.limit);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().kind, c.kind) << copied.error().message();
    }
    EXPECT_EQ(test::read_file(taken), "mine");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    for (const char* name : {"a", "b", "c"}) {
        // `symlink_status` does not follow links, so this finds whatever is left at the name. A
        // refused copy leaves not even an empty target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
    }
}

} // namespace
} // namespace tavelark::core
