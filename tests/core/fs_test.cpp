/*
 * Checks the file functions against a real file system: reading regular files within a limit,
 * writing in place, durably or by replacement, resolving links, making folders and clearing what
 * ended processes left behind. Most tests are tables whose rows plant something in a fresh
 * temporary folder, make one call and compare both the error and what is on disk afterwards. A
 * recurring setup puts an `outside` folder beside the one written to, so that a write that escapes
 * through a link is seen. Errors are compared by kind, errno and the path they name, since callers
 * can depend on each.
 */
#include "core/fs.hpp"

#include "core/process.hpp"
#include "core/replace.hpp"
#include "support/process.hpp"
#include "support/scoped_cwd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Far past every file these tests read.
constexpr std::uint64_t any_size = 1048576;

// Truncate writes over what is there and Refuse insists on creating the file. Each row has its own
// folder, so no file carries over from one row to the next.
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
            // The error names the path that was asked for, so a caller can report it without
            // adding it.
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
    // `write_file` does not make missing parent folders; that is left to the caller.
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
        // Ignored before the limit is lowered, because by default this signal ends the process at
        // the first write past the limit.
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = saved_;
        // The soft limit alone is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without special rights.
        capped.rlim_cur = 16;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &capped) == 0;
    }
    ~FileSizeCap() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    // A copy would restore the limit and the handler a second time, and the first of the two to be
    // destroyed would lift the cap early.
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
        // The bytes are 100 long and the cap is 16, so the file is created and then the write
        // fails. With Refuse the file at the path is surely the one this call made, so it is
        // removed and no half-written file stays.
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
    // The first 16 of the 100 bytes fit under the cap and remain. So a failed write in Truncate
    // mode can leave a cut file, which matters to whoever reads it next.
    EXPECT_EQ(test::read_file(dir / "old.txt"), bytes.substr(0, 16));

    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full to refuse a write";
    }
    // Opening this device works and writing to it fails with ENOSPC. The expected code therefore
    // also shows that the default arguments let a device be written to and don't refuse it as no
    // regular file.
    const auto full = write_file("/dev/full", "abc");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().code, ENOSPC);
}

TEST(ReadRegularFile, ReadsEveryByteOrTheSystemError) {
    TempDir dir;
    // Empty, binary with a NUL, and longer than one 64 KiB piece.
    const std::vector<std::string> contents = {"", std::string("a\0b\xff", 4),
                                               std::string(200000, 'x')};
    // The same file is written again with growing contents; 200000 bytes need more than three
    // pieces of 64 KiB, so the joining of pieces is tested too.
    for (const std::string& bytes : contents) {
        SCOPED_TRACE(bytes.size());
        ASSERT_TRUE(write_file(dir / "f", bytes));
        const auto read = read_regular_file(dir / "f", any_size);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, bytes);
    }
    const auto missing = read_regular_file(dir / "missing", any_size);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, OsError::Kind::NotFound);
    EXPECT_EQ(missing.error().path, dir / "missing");
    // A folder is reported with the system's own EISDIR, not as NotRegular, unlike a FIFO, a
    // socket or a device.
    const auto folder = read_regular_file(dir.path(), any_size);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, EISDIR);
    EXPECT_EQ(folder.error().path, dir.path());
}

TEST(ReadRegularText, RefusesBytesThatAreNotUtf8) {
    TempDir dir;
    test::write_file(dir / "ok.txt", "caf\xc3\xa9\n");
    // The byte E9 is an accented e in Latin-1, but in UTF-8 it opens a sequence of three bytes,
    // and the newline after it cannot continue one.
    test::write_file(dir / "latin1.txt", "caf\xe9\n");
    const auto ok = read_regular_text(dir / "ok.txt", any_size);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "caf\xc3\xa9\n");
    const auto latin1 = read_regular_text(dir / "latin1.txt", any_size);
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().kind, OsError::Kind::NotUtf8);
    EXPECT_EQ(latin1.error().message(), "stream did not contain valid UTF-8");
    const auto missing = read_regular_text(dir / "missing.txt", any_size);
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

    // The source went away with the first rename, so the second fails, and the target must come
    // through the failure unchanged.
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
    // The part that blocks is `file`, but the error names the whole path asked for.
    const auto blocked = make_directories(dir / "file" / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, ENOTDIR);
    EXPECT_EQ(blocked.error().path, dir / "file" / "sub");
}

TEST(SameFile, MatchesOneFileHoweverItIsSpelled) {
    TempDir dir;
    test::write_file(dir / "a", "same bytes");
    // The same bytes as `a` in another file: equal content must not count as being the same file.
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
    // A path with nothing behind it matches nothing, not even itself, as the last row shows.
    // Callers can't use a false result as proof that two paths are spelled differently.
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
        // Asked both ways round, so that a missing or linked path is tried on either side.
        EXPECT_EQ(same_file(c.second, c.first), c.same);
    }
}

TEST(ResolveLinks, FollowsEveryLinkAlongThePathAlsoToWhatDoesNotExistYet) {
    TempDir dir;
    // The temporary folder may itself lie behind a link. The expected paths are written without
    // links, so the base has to be free of them or the comparisons would fail.
    const fs::path base = fs::canonical(dir.path());
    test::write_file(base / "real" / "file", "bytes");
    fs::create_directory(base / "real" / "sub");
    fs::create_symlink(base / "real" / "file", base / "absolute");
    fs::create_symlink("real/file", base / "relative");
    fs::create_symlink("relative", base / "chain");
    fs::create_symlink("real/new.json", base / "dangling");
    fs::create_symlink(base / "dangling", base / "dangling chain");
    fs::create_symlink("real", base / "folder");
    fs::create_symlink("real/sub", base / "deep");
    // A relative target counts from the folder that holds the link. This one is in `real/sub`, so
    // it leads to `real/new.json` also when it is reached through `deep`.
    fs::create_symlink("../new.json", base / "real" / "sub" / "up");
    fs::create_symlink("loop", base / "loop");
    fs::create_symlink("pong", base / "ping");
    fs::create_symlink("ping", base / "pong");
    // As many links in a row as the system itself follows (Linux: 40).
    fs::create_symlink("real/file", base / "l0");
    // `l0` is itself a link, and each further name adds one, so `l39` leads through exactly 40
    // links to the file.
    for (int i = 1; i < 40; ++i) {
        std::string previous = "l";
        previous.append(std::to_string(i - 1));
        std::string name = "l";
        name.append(std::to_string(i));
        fs::create_symlink(previous, base / name);
    }
    struct Case {
        std::string name;
        fs::path path;
        // None for a path whose links never end. A missing file is no failure: the path where it
        // would be is returned.
        std::optional<fs::path> want;
    };
    // In `deep/../file` the link is followed first: `deep` is `real/sub`, its parent is `real`,
    // and the result is `real/file`. Cancelling `deep/..` as text would give `file` in the base
    // folder, which does not exist. Behind a missing folder or a plain file the rest is kept as
    // written, so in `missing/../absolute` the link `absolute` is not followed.
    const std::vector<Case> cases = {
        {"a plain file", base / "real" / "file", base / "real" / "file"},
        {"a new name", base / "real" / "new.json", base / "real" / "new.json"},
        {"an absolute target", base / "absolute", base / "real" / "file"},
        {"a relative target", base / "relative", base / "real" / "file"},
        {"a chain", base / "chain", base / "real" / "file"},
        {"a dangling link", base / "dangling", base / "real" / "new.json"},
        {"a chain to a dangling link", base / "dangling chain", base / "real" / "new.json"},
        {"a link to a folder", base / "folder" / "new.json", base / "real" / "new.json"},
        {".. after a link, in the folder it led to", base / "deep" / ".." / "file",
         base / "real" / "file"},
        {"a relative target with ..", base / "deep" / "up", base / "real" / "new.json"},
        {"forty links", base / "l39", base / "real" / "file"},
        {"a link to itself", base / "loop", std::nullopt},
        {"two links to each other", base / "ping", std::nullopt},
        {"past a missing folder, as written", base / "missing" / ".." / "absolute",
         base / "missing" / ".." / "absolute"},
        {"past a file, as written", base / "real" / "file" / "x", base / "real" / "file" / "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_links(c.path), c.want);
    }
    // A relative path is taken from the working folder.
    const test::ScopedCwd cwd(base / "real");
    // From `real`, `../chain` is the link in the base folder, which leads through `relative` to
    // `real/file`. The result is an absolute path although the input was relative.
    EXPECT_EQ(resolve_links("../chain"), base / "real" / "file");
    EXPECT_EQ(resolve_links("./sub/up"), base / "real" / "new.json");
}

// Every file under `folder` with its bytes (link targets for links).
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        // Links are asked about first because `is_regular_file` looks through a link, which would
        // record the target's bytes and hide that a link is there.
        if (entry.is_symlink()) {
            files[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            files[name] = test::read_file(entry.path());
        } else {
            // Folders and FIFOs are noted by name alone; reading a FIFO nobody writes to would
            // block the test.
            files[name] = "(other)";
        }
    }
    return files;
}

// A listening socket bound at `path`, closed when it goes away.
class BoundSocket {
public:
    // Binding is what creates the socket file at the path; nothing ever connects to it. A path too
    // long for `sun_path` is cut, and the zeroed struct keeps the last byte as the terminator.
    explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ok_ = fd_ >= 0 &&
              ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing does not remove the socket file from the folder.
    ~BoundSocket() { ::close(fd_); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

TEST(ReadRegularFile, ReadsRegularFilesAndRefusesEverythingElseWithoutBlocking) {
    TempDir dir;
    test::write_file(dir / "song.json", "{\"a\":1}");
    fs::create_symlink(dir / "song.json", dir / "link.json");
    // An open for reading that waits for a writer would never return here, so a hang of this test
    // points at the open.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    fs::create_symlink(dir / "pipe.json", dir / "link-to-pipe.json");
    // This device never ends: reading it up to a limit would seem to work, so the kind of file has
    // to be checked and not just the amount.
    fs::create_symlink("/dev/zero", dir / "zero.json");
    fs::create_directory(dir / "folder.json");
    const BoundSocket socket(dir / "socket.json");
    ASSERT_TRUE(socket.ok());
    test::write_file(dir / "ten.json", "0123456789");
    struct Case {
        std::string name;
        fs::path path;
        std::uint64_t limit;
        // With none the row expects a refusal, and then the kind and message below count; in the
        // rows that succeed these two are just fillers.
        std::optional<std::string> bytes; // none: refused
        OsError::Kind kind = OsError::Kind::System;
        std::string message;
    };
    // The limit is inclusive: the ten bytes of `ten.json` pass at 10 and are refused at 9, not cut
    // short. The last row's name is 11 characters with a NUL after `song.json`; handed to the
    // system as a C string it would end there and read that existing file, so it has to be refused
    // beforehand.
    const std::vector<Case> cases = {
        {"a regular file", dir / "song.json", any_size, "{\"a\":1}", OsError::Kind::System, ""},
        {"a link to a regular file", dir / "link.json", any_size, "{\"a\":1}",
         OsError::Kind::System, ""},
        {"exactly the limit", dir / "ten.json", 10, "0123456789", OsError::Kind::System, ""},
        {"a device that reads as empty", "/dev/null", any_size, std::nullopt,
         OsError::Kind::NotRegular, "not a regular file"},
        {"one byte past the limit", dir / "ten.json", 9, std::nullopt, OsError::Kind::TooLarge,
         "the file is 10 bytes, larger than the 9 byte limit"},
        {"a FIFO nobody writes to", dir / "pipe.json", any_size, std::nullopt,
         OsError::Kind::NotRegular, "not a regular file"},
        {"a link to a FIFO", dir / "link-to-pipe.json", any_size, std::nullopt,
         OsError::Kind::NotRegular, "not a regular file"},
        {"a link to an endless device", dir / "zero.json", any_size, std::nullopt,
         OsError::Kind::NotRegular, "not a regular file"},
        {"a socket", dir / "socket.json", any_size, std::nullopt, OsError::Kind::NotRegular,
         "not a regular file"},
        {"a folder", dir / "folder.json", any_size, std::nullopt, OsError::Kind::System,
         "Is a directory (os error 21)"},
        {"missing", dir / "missing.json", any_size, std::nullopt, OsError::Kind::NotFound,
         "No such file or directory (os error 2)"},
        {"a NUL in the name", fs::path(std::string("song.json\0x", 11)), any_size, std::nullopt,
         OsError::Kind::NulInPath, "file name contained an unexpected NUL byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_regular_file(c.path, c.limit);
        if (c.bytes) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, *c.bytes);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, c.kind);
        EXPECT_EQ(read.error().message(), c.message);
        // For a link the error names the link as the caller gave it, not what it leads to.
        EXPECT_EQ(read.error().path, c.path);
        // The text reader refuses the same files with the same error.
        const auto text = read_regular_text(c.path, c.limit);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().kind, c.kind);
    }
    const auto too_large = read_regular_file(dir / "ten.json", 9);
    // The error carries both numbers, so a caller can word its own message without parsing this
    // one.
    EXPECT_EQ(too_large.error().size, 10u);
    EXPECT_EQ(too_large.error().limit, 9u);
    // The endless device must be refused by its kind here too, before any bytes are taken and
    // checked as text.
    const auto not_text = read_regular_text(dir / "zero.json", any_size);
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().kind, OsError::Kind::NotRegular);
}

// Links::Refuse is for names the program picks itself, where a link could send the write out of
// the folder. Links::Follow is for a path the user gave, where the link is the user's choice.
TEST(WriteFile, RefusesLinksAndOddFilesAtANameTheProgramChose) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& at, const fs::path& outside)> plant;
        Links links;
        std::optional<OsError::Kind> error; // none: written
        bool written_through = false;       // the outside file holds the bytes
    };
    const std::vector<Case> cases = {
        {"new file", [](const fs::path&, const fs::path&) {}, Links::Refuse, std::nullopt},
        {"regular file replaced in place",
         [](const fs::path& at, const fs::path&) { test::write_file(at, "old bytes, longer"); },
         Links::Refuse, std::nullopt},
        {"link to a file outside",
         [](const fs::path& at, const fs::path& outside) {
             fs::create_symlink(outside / "precious", at);
         },
         Links::Refuse, OsError::Kind::Link},
        {"dangling link to a new file outside",
         [](const fs::path& at, const fs::path& outside) {
             // Opening this for creation would make `new` in the outside folder, which the
             // comparison of snapshots below would find.
             fs::create_symlink(outside / "new", at);
         },
         Links::Refuse, OsError::Kind::Link},
        {"FIFO nobody reads",
         [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         Links::Refuse, OsError::Kind::NotRegular},
        {"link to a FIFO outside",
         [](const fs::path& at, const fs::path& outside) {
             ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
             // The link is reported, not the FIFO behind it, so what a refused link leads to plays
             // no part in the answer.
             fs::create_symlink(outside / "pipe", at);
         },
         Links::Refuse, OsError::Kind::Link},
        {"a path the user named may be a link",
         [](const fs::path& at, const fs::path& outside) {
             fs::create_symlink(outside / "precious", at);
         },
         Links::Follow, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "song");
        fs::create_directory(dir / "outside");
        test::write_file(dir / "outside" / "precious", "precious");
        const fs::path at = dir / "song" / "song.loudness.json";
        c.plant(at, dir / "outside");
        // Taken after planting, since a row may itself put a FIFO in the outside folder; what is
        // compared is the effect of the write alone.
        const auto before = snapshot(dir / "outside");
        const auto written = write_file(at, "new", Existing::Truncate, c.links);
        if (c.error) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().kind, *c.error);
            EXPECT_EQ(written.error().path, at);
        } else {
            ASSERT_TRUE(written) << written.error().message();
            EXPECT_EQ(test::read_file(at), "new");
        }
        if (c.written_through) {
            EXPECT_EQ(test::read_file(dir / "outside" / "precious"), "new");
        } else {
            EXPECT_EQ(snapshot(dir / "outside"), before);
        }
    }
    // An error made from a kind alone, without a failed system call, still has a text of its own.
    EXPECT_EQ(OsError::of_kind(OsError::Kind::Link).message(),
              "it is a symbolic link, which is never written through");
}

TEST(WriteDurably, WritesARegularFileOrRemovesWhatItStartedAndKeepsWhatIsNotItsOwn) {
    // At 100 bytes it fails under the cap of 16, while `new` with its three bytes fits, so one cap
    // serves each row.
    const std::string past_cap(100, 'x'); // longer than a `FileSizeCap` allows
    struct Case {
        std::string name;
        std::function<void(const fs::path& at, const fs::path& outside)> plant;
        std::string bytes;
        int code;                          // the errno of the failure, 0 for none
        std::optional<OsError::Kind> kind; // a refusal without an errno
        // What stands at the path afterwards: "" for nothing, "link", "fifo",
        // else the file's text.
        std::string left;
    };
    const auto nothing = [](const fs::path&, const fs::path&) {};
    // `write_durably` treats the path as its own: when the write fails it also removes a regular
    // file that was there before. That differs from `write_file` in Truncate mode, which leaves
    // the cut file. A link or a FIFO is refused before anything is written and stays in place.
    const std::vector<Case> cases = {
        {"new file", nothing, "new", 0, std::nullopt, "new"},
        {"regular file truncated",
         [](const fs::path& at, const fs::path&) { test::write_file(at, "old bytes, longer"); },
         "new", 0, std::nullopt, "new"},
        {"a failed write removes the file, also one that was there",
         [](const fs::path& at, const fs::path&) { test::write_file(at, "old"); }, past_cap, EFBIG,
         std::nullopt, ""},
        {"link to a file outside",
         [](const fs::path& at, const fs::path& outside) {
             fs::create_symlink(outside / "precious", at);
         },
         "new", 0, OsError::Kind::Link, "link"},
        {"FIFO nobody reads",
         [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "new", 0, OsError::Kind::NotRegular, "fifo"},
        {"missing folder",
         [](const fs::path& at, const fs::path&) { fs::remove(at.parent_path()); }, "new", ENOENT,
         std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "sync");
        fs::create_directory(dir / "outside");
        test::write_file(dir / "outside" / "precious", "precious");
        const fs::path at = dir / "sync" / ".store.tmp";
        c.plant(at, dir / "outside");
        // Declared outside the block so that the cap is lifted before the checks below run.
        std::expected<void, OsError> written;
        {
            FileSizeCap cap;
            ASSERT_TRUE(cap.ok());
            written = write_durably(at, c.bytes);
        }
        if (c.code != 0 || c.kind) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().path, at);
            // A refusal by kind comes from no failed system call, so its code is 0; the kind is
            // then what tells the reason.
            EXPECT_EQ(written.error().code, c.code);
            if (c.kind) {
                EXPECT_EQ(written.error().kind, *c.kind);
            }
        } else {
            EXPECT_TRUE(written) << written.error().message();
        }
        struct stat info {};
        std::string left;
        // `lstat` looks at the name itself, so a link is seen as one. The FIFO must be told apart
        // before `read_file`, which would wait for a writer. When nothing is there `left` stays
        // empty.
        if (::lstat(at.c_str(), &info) == 0) {
            left = S_ISLNK(info.st_mode)    ? "link"
                   : S_ISFIFO(info.st_mode) ? "fifo"
                                            : test::read_file(at);
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(test::read_file(dir / "outside" / "precious"), "precious");
    }
}

TEST(ReplaceThrough, ReplacesALinkAtTheTargetAndRefusesOneAtTheTemporaryName) {
    TempDir dir;
    fs::create_directory(dir / "song");
    fs::create_directory(dir / "outside");
    test::write_file(dir / "outside" / "precious", "precious");
    const fs::path target = dir / "song" / "song.vocals.json";
    const fs::path part = dir / "song" / "song.vocals.json.part";

    fs::create_symlink(dir / "outside" / "precious", target);
    // The content goes to `part` and is then renamed onto the target. A rename replaces the link
    // itself and does not follow it, so `precious` keeps its bytes.
    ASSERT_TRUE(replace_through(target, part, "side file", false));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(test::read_file(target), "side file");

    // Now the link is at the temporary name, which is opened for writing and would be followed.
    // The call fails before the rename, so the target still holds the content from the first call.
    fs::create_symlink(dir / "outside" / "precious", part);
    const auto refused = replace_through(target, part, "through the link", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, OsError::Kind::Link);
    EXPECT_EQ(test::read_file(target), "side file");
    EXPECT_EQ(test::read_file(dir / "outside" / "precious"), "precious");
}

TEST(ReplaceThrough, RemovesOrKeepsItsTemporaryFileWhenTheRenameFails) {
    using Replace = std::function<std::expected<void, OsError>(const fs::path&, const fs::path&)>;
    // The rows differ in one point: whether the finished temporary file survives a failed rename.
    // By default `replace_through` removes it; with KeepTemporary, and in
    // `replace_keeping_temporary`, the new content stays to be recovered.
    struct Case {
        std::string name;
        Replace replace;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"the side files' rule",
         [](const fs::path& target, const fs::path& part) {
             return replace_through(target, part, "new content", false);
         },
         false},
        {"the career stores' rule",
         [](const fs::path& target, const fs::path& part) {
             return replace_through(target, part, "new content", false,
                                    FailedRename::KeepTemporary);
         },
         true},
        {"the downloads' and word-timing file's rule",
         [](const fs::path& target, const fs::path& part) {
             return replace_keeping_temporary(target, part, "new content");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A folder holding a file at the target: no file can be renamed onto it.
        const fs::path target = dir / "song.words.json";
        fs::create_directory(target);
        test::write_file(target / "inside", "earlier");
        const fs::path part = dir / "song.words.json.part";

        const auto replaced = c.replace(target, part);
        ASSERT_FALSE(replaced);
        // The error names the target, the file the caller cares about, and not the temporary one.
        EXPECT_EQ(replaced.error().path, target);
        EXPECT_EQ(test::read_file(target / "inside"), "earlier");
        ASSERT_EQ(fs::exists(part), c.kept);
        if (c.kept) {
            // The file kept must hold the whole content, or keeping it would be of no use.
            EXPECT_EQ(test::read_file(part), "new content");
        }
    }
}

// A file written piece by piece replaces what is at its path only when it
// is committed; a link at the path stays and leads to the new file.
TEST(FileReplacement, ReplacesOnlyWhenCommittedAndKeepsLinksAndModes) {
    // Each row runs begin, two writes and perhaps a commit. A replacement that goes out of scope
    // without a commit is a dropped one.
    struct Case {
        std::string name;
        bool link;
        bool existing;
        bool commit;
    };
    const std::vector<Case> cases = {
        {"a new file", false, false, true},
        {"an existing file", false, true, true},
        {"through a link", true, true, true},
        {"an existing file, dropped", false, true, false},
        {"a new file, dropped", false, false, false},
        {"through a link, dropped", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "elsewhere");
        // With a link, `file` is the real file in the other folder and the caller's path is still
        // `out.csv`; the temporary file is then expected beside the real one, as
        // `.real.csv.4242.part`.
        const fs::path file = c.link ? dir / "elsewhere" / "real.csv" : dir / "out.csv";
        if (c.existing) {
            test::write_file(file, "earlier");
            // Limited to the owner so that a replacement created with ordinary default permissions
            // would show up in the check after the commit.
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        }
        if (c.link) {
            fs::create_symlink(file, dir / "out.csv");
        }
        {
            // 4242 stands in for the id of the writing process and appears in the temporary name.
            // The inner block matters: its end destroys the replacement, which drops it if it was
            // not committed.
            auto replacement = FileReplacement::begin(dir / "out.csv", 4242);
            ASSERT_TRUE(replacement) << replacement.error().message();
            ASSERT_TRUE(replacement->write("one,"));
            ASSERT_TRUE(replacement->write("two\n"));
            // The pieces wait beside the file replaced, named for the
            // writing process.
            EXPECT_EQ(test::read_file(file.parent_path() /
                                      ("." + file.filename().native() + ".4242.part")),
                      "one,two\n");
            if (c.existing) {
                // Pieces already written must not be seen at the target, so a reader there gets
                // the old file until the commit.
                EXPECT_EQ(test::read_file(file), "earlier") << "replaced before the commit";
            }
            if (c.commit) {
                ASSERT_TRUE(replacement->commit());
            }
        }
        if (c.commit) {
            EXPECT_EQ(test::read_file(file), "one,two\n");
        } else if (c.existing) {
            EXPECT_EQ(test::read_file(file), "earlier");
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        if (c.existing && c.commit) {
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        // A commit must replace the file behind the link; renaming onto `out.csv` would turn the
        // link into a regular file.
        EXPECT_EQ(fs::is_symlink(dir / "out.csv"), c.link);
        // No temporary file is left anywhere: only the file, and the link.
        std::vector<fs::path> left;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (!entry.is_directory()) {
                left.push_back(entry.path().lexically_relative(dir.path()));
            }
        }
        // A directory iterator gives no fixed order, so the names are sorted before they are
        // compared.
        std::sort(left.begin(), left.end());
        // Stays empty for a new file that was dropped: then nothing at all may be left in the
        // folder.
        std::vector<fs::path> want;
        if (c.link) {
            want = {"elsewhere/real.csv", "out.csv"};
        } else if (c.commit || c.existing) {
            want = {"out.csv"};
        }
        EXPECT_EQ(left, want);
    }
}

// What cannot be renamed over (a pipe, a device) is written directly.
TEST(FileReplacement, WritesDirectlyToWhatIsNoRegularFile) {
    TempDir dir;
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader is there first, so the write's open does not wait.
    auto reader = FileDescriptor::open(fifo, O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(reader);
    auto replacement = FileReplacement::begin(fifo, 4242);
    ASSERT_TRUE(replacement) << replacement.error().message();
    // The text is far smaller than what a pipe holds, so the write finishes although nothing has
    // been read yet.
    ASSERT_TRUE(replacement->write("through the pipe\n"));
    ASSERT_TRUE(replacement->commit());
    std::array<char, 64> got{};
    const auto read = reader->read_some(got);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string_view(got.data(), *read), "through the pipe\n");
    // The FIFO must still be one: renaming a finished file onto it would have put a regular file
    // in its place, and the reader would get nothing.
    EXPECT_TRUE(fs::is_fifo(fifo));
    // One entry, the FIFO itself, so no temporary file was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(MakeOwnDirectory, MakesOrKeepsAFolderButNeverALinkToOne) {
    TempDir dir;
    fs::create_directory(dir / "outside");
    fs::create_directory(dir / "kept");
    fs::create_directory_symlink(dir / "outside", dir / "linked");
    // Its target does not exist. Nothing may be created there, which the emptiness of `outside`
    // confirms at the end.
    fs::create_symlink(dir / "outside" / "new", dir / "dangling");
    test::write_file(dir / "file", "x");
    struct Case {
        std::string name;
        fs::path path;
        std::optional<OsError::Kind> kind; // none: a folder is there afterwards
        int code = 0;
    };
    // A folder that is there already counts as success, but a link to a folder does not, even
    // though a plain test for a folder would accept it. The missing parent shows that, unlike
    // `make_directories`, a single level is made.
    const std::vector<Case> cases = {
        {"new", dir / "new", std::nullopt},
        {"already there", dir / "kept", std::nullopt},
        {"a link to a folder", dir / "linked", OsError::Kind::Link},
        {"a dangling link", dir / "dangling", OsError::Kind::Link},
        {"a file", dir / "file", OsError::Kind::System, ENOTDIR},
        {"a missing parent", dir / "no" / "sub", OsError::Kind::NotFound, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = make_own_directory(c.path);
        if (!c.kind) {
            ASSERT_TRUE(made) << made.error().message();
            // `symlink_status` keeps this from passing for a link that leads to a folder.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.path)));
            continue;
        }
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, *c.kind);
        EXPECT_EQ(made.error().code, c.code);
        EXPECT_EQ(made.error().path, c.path);
    }
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// The answer decides whether a file may be deleted, so what can't be known counts as not gone.
// Being wrong that way leaves a stray file, the other way destroys a running writer's work.
TEST(IsProcessGone, OnlyForAnIdNoProcessHolds) {
    EXPECT_FALSE(process_is_gone(static_cast<long>(::getpid())));
    // An ordinary user may not signal this process, and such a refusal must not be taken for its
    // absence.
    EXPECT_FALSE(process_is_gone(1)); // alive, whoever owns it
    // Zero and negative numbers are no process ids; to `kill` they mean groups of processes, so
    // they have to be sorted out beforehand.
    EXPECT_FALSE(process_is_gone(0));
    EXPECT_FALSE(process_is_gone(-1));
    // Too large for a 32-bit process id: cut to 32 bits this would become 0, so the range has to
    // be checked before the value is narrowed.
    EXPECT_FALSE(process_is_gone(1L << 40));
    EXPECT_TRUE(process_is_gone(test::pid_of_ended_process()));
}

TEST(RemoveDeadTemporaries, RemovesOnlyRegularFilesOfEndedProcesses) {
    TempDir dir;
    // Builds the test for whether a temporary's target is one the caller writes. The name is moved
    // into the returned function, because the parameter is gone by the time that function is
    // called.
    const auto of = [](std::string target) {
        return [target = std::move(target)](std::string_view named) { return named == target; };
    };
    const long ended = test::pid_of_ended_process();
    const long alive = static_cast<long>(::getpid());
    const std::string dead = std::to_string(ended);
    const std::vector<std::string> removed = {".chart.json.tmp-" + dead};
    // Each name misses the rule by one thing. The id must be the plain decimal form: with a zero
    // in front it has the same value but was not written by these writers, so it stays.
    const std::vector<std::string> kept = {
        ".chart.json.tmp-" + std::to_string(alive), // a live writer's
        ".chart.json.tmp-0" + dead,                 // not the writers' decimal form
        ".chart.json.tmp-" + dead + "x",            // another name
        ".chart.json.tmp-",                         // no id
        ".chart.v1.json.tmp-" + dead,               // another target's
        "chart.json",
    };
    for (const std::string& name : removed) {
        test::write_file(dir / name, "half");
    }
    for (const std::string& name : kept) {
        test::write_file(dir / name, "keep");
    }
    // A folder and a link under a stale name are not the writer's files.
    fs::create_directory(dir / "sub");
    test::write_file(dir / "sub" / "inner", "keep");
    test::write_file(dir / "target", "keep");
    // A folder of its own, because the two names used in it are already taken by files in `dir`.
    fs::create_directory(dir / "holder");
    fs::create_directory(dir / "holder" / (".chart.json.tmp-" + dead));
    fs::create_symlink(dir / "target", dir / "holder" / (".chart.v1.json.tmp-" + dead));

    // The count returned is that of files removed; the kept ones don't add to it.
    EXPECT_EQ(remove_dead_temporaries(dir.path(), 4242, of("chart.json")), removed.size());
    for (const std::string& name : removed) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
    }
    for (const std::string& name : kept) {
        EXPECT_EQ(test::read_file(dir / name), "keep") << name;
    }
    EXPECT_EQ(remove_dead_temporaries(dir / "holder", 4242, of("chart.json")), 0u);
    // The predicate matches this name and its writer is gone, so what keeps the entry is that it
    // is a link.
    EXPECT_EQ(remove_dead_temporaries(dir / "holder", 4242, of("chart.v1.json")), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "holder" / (".chart.json.tmp-" + dead)));
    EXPECT_TRUE(fs::is_symlink(dir / "holder" / (".chart.v1.json.tmp-" + dead)));

    // The writer's own id is never dead, and an add's form (a suffix after
    // the id) counts.
    test::write_file(dir / (".players.json.add-" + dead + ".tmp"), "half");
    test::write_file(dir / ".players.json.add-4242.tmp", "mine");
    // One of the two goes. The other bears the id 4242 that was passed as the writer's own, so it
    // stays whether or not such a process is running.
    EXPECT_EQ(remove_dead_temporaries(dir.path(), 4242, of("players.json")), 1u);
    EXPECT_FALSE(fs::exists(dir / (".players.json.add-" + dead + ".tmp")));
    EXPECT_TRUE(fs::exists(dir / ".players.json.add-4242.tmp"));
    // A folder that does not exist holds nothing to clear and is no error.
    EXPECT_EQ(remove_dead_temporaries(dir / "missing", 4242, of("chart.json")), 0u);
}

// The one rule for what dead runs left: a temporary of ours (either form,
// the writer's id in its name) of a file the run writes, whose process is
// gone, a regular file of this user. Everything else stays, another file's
// temporaries too: the folder may be another machine's as well.
TEST(RemoveDeadTemporaries, RemovesOnlyOurFilesOfEndedProcesses) {
    TempDir dir;
    const std::string dead = std::to_string(test::pid_of_ended_process());
    const std::string alive = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    // A name is taken apart as a dot, the target's name, the writer's id and the ending, and a row
    // that is kept fails in one of these or in whose it is. For `out.wav` the forms
    // `.out.wav.<id>.part` and `.out.wav.tmp-<id>` both count, while `.notes.2023.part` reads as a
    // temporary of another file and stays.
    const std::vector<Case> cases{
        {".out.wav." + dead + ".part", true},
        {".out.wav.tmp-" + dead, true},
        {".other.wav." + dead + ".part", false}, // a file this run does not write
        {".notes.2023.part", false},             // a user's own file named alike
        {".out.wav." + alive + ".part", false},  // a live writer's
        {".out.wav.4242.part", false},           // this run's own
        {".out.wav.0" + dead + ".part", false},  // not the writers' decimal form
        {".out.wav.-" + dead + ".part", false},  // a sign
        {".out.wav." + dead + "x.part", false},  // no number
        {"out.wav." + dead + ".part", false},    // not hidden: not a name of ours
        {"model.onnx.part", false},              // no writer named
        {".out.wav." + dead, false},             // no ending of ours
        {"." + dead + ".part", false},           // no target's name
    };
    for (const Case& c : cases) {
        test::write_file(dir / c.name, "half");
    }
    // Another user's file, a folder and a link under a dead writer's name
    // for a file the run writes are no files of this run's to remove.
    const fs::path theirs = dir / (".kept.wav." + dead + ".part");
    test::write_file(theirs, "theirs");
    const bool chowned = ::chown(theirs.c_str(), 54321, 54321) == 0;
    fs::create_directory(dir / (".kept.wav.tmp-" + dead));
    test::write_file(dir / "target", "keep");
    const fs::path link = dir / (".link.wav." + dead + ".part");
    fs::create_symlink(dir / "target", link);

    // Two files go, one of each form. The path names the file the run writes, and its folder is
    // the one searched.
    EXPECT_EQ(remove_dead_temporaries_of(dir / "out.wav", 4242), 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Looks at each name itself, without following links, after one call has dealt with the
        // whole table.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed);
    }
    EXPECT_EQ(remove_dead_temporaries_of(dir / "kept.wav", 4242), 0u);
    // The name fits `link.wav` and the writer is gone, so the link is kept for being a link.
    // Below, both it and the file it leads to must still be there.
    EXPECT_EQ(remove_dead_temporaries_of(dir / "link.wav", 4242), 0u);
    if (chowned) {
        EXPECT_EQ(test::read_file(theirs), "theirs");
    }
    EXPECT_TRUE(fs::is_directory(dir / (".kept.wav.tmp-" + dead)));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(dir / "target"), "keep");
    EXPECT_EQ(remove_dead_temporaries_of(dir / "missing" / "out.wav", 4242), 0u);
}

} // namespace
} // namespace tavelark::core
