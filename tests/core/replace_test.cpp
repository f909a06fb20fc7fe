// What a replacement keeps of the file it replaces: every way of replacing
// a file keeps its permission bits, and refuses a file made read-only just
// as a direct write to it would, also for the superuser.

#include "core/replace.hpp"

#include "core/fs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Sets the file-creation mask for one test, so that a replacement that
// forgets the replaced file's bits shows them as the mask makes them.
class Umask {
public:
    explicit Umask(mode_t mask) : before_(::umask(mask)) {}
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;
    ~Umask() { ::umask(before_); }

private:
    mode_t before_;
};

using Replace = std::function<std::expected<void, OsError>(const fs::path& target)>;

struct Writer {
    std::string name;
    Replace replace;
};

// Every way of replacing a file in place, each writing "new".
std::vector<Writer> writers() {
    const auto part = [](const fs::path& target) {
        return target.parent_path() / (target.filename().native() + ".part");
    };
    return {
        {"the side files' rule",
         [=](const fs::path& target) {
             return replace_through(target, part(target), "new", false);
         }},
        {"the career stores' rule",
         [=](const fs::path& target) {
             return replace_through(target, part(target), "new", true, FailedRename::KeepTemporary);
         }},
        {"the rule that keeps its temporary",
         [=](const fs::path& target) {
             return replace_keeping_temporary(target, part(target), "new");
         }},
        {"a temporary renamed by its caller, forced to the disk",
         [=](const fs::path& target) -> std::expected<void, OsError> {
             if (auto written = write_temporary(part(target), target, "new", Storage::Forced);
                 !written) {
                 return written;
             }
             return rename_over(part(target), target);
         }},
        {"a replacement written piece by piece",
         [](const fs::path& target) -> std::expected<void, OsError> {
             auto replacement = FileReplacement::begin(target, 4242);
             if (!replacement) {
                 return std::unexpected(replacement.error());
             }
             if (auto written = replacement->write("new"); !written) {
                 return written;
             }
             return replacement->commit();
         }},
        {"a replacement under a name the program chose",
         [](const fs::path& target) -> std::expected<void, OsError> {
             auto replacement = FileReplacement::begin(target, 4242, Links::Refuse);
             if (!replacement) {
                 return std::unexpected(replacement.error());
             }
             if (auto written = replacement->write("new"); !written) {
                 return written;
             }
             return replacement->commit();
         }},
    };
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Replacement, KeepsThePermissionBitsOfTheFileItReplaces) {
    const Umask umask(022);
    struct Case {
        std::string name;
        bool existing;
        mode_t mode; // of the file before, when there is one
        mode_t want;
    };
    const std::vector<Case> cases = {
        {"private", true, 0600, 0600},
        {"for the group to read", true, 0640, 0640},
        {"for everyone to write", true, 0666, 0666},
        {"executable", true, 0750, 0750},
        {"only the owner may write", true, 0200, 0200},
        {"no file before: 0666 before the mask", false, 0, 0644},
    };
    for (const Writer& writer : writers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(writer.name + ", " + c.name);
            TempDir dir;
            const fs::path target = dir / "chart.json";
            if (c.existing) {
                test::write_file(target, "earlier");
                ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
            }
            const auto replaced = writer.replace(target);
            ASSERT_TRUE(replaced) << replaced.error().message();
            EXPECT_EQ(mode_of(target), c.want);
            ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
            EXPECT_EQ(test::read_file(target), "new");
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"chart.json"});
        }
    }
}

// A file without any write bit is refused also where the test runs as the
// superuser, whom the system's own access check lets write anything.
TEST(Replacement, RefusesAFileMadeReadOnlyAndLeavesItAsItWas) {
    struct Case {
        std::string name;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        {"read-only for everyone", 0444},
        {"read-only for its owner alone", 0400},
        {"read-only and executable", 0555},
    };
    for (const Writer& writer : writers()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(writer.name + ", " + c.name);
            TempDir dir;
            const fs::path target = dir / "chart.json";
            test::write_file(target, "earlier");
            ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);

            const auto replaced = writer.replace(target);
            ASSERT_FALSE(replaced);
            EXPECT_EQ(replaced.error().kind, OsError::Kind::System);
            EXPECT_EQ(replaced.error().code, EACCES);
            EXPECT_EQ(replaced.error().path, target);
            EXPECT_EQ(replaced.error().message(), "Permission denied (os error 13)");
            EXPECT_EQ(mode_of(target), c.mode);
            ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
            EXPECT_EQ(test::read_file(target), "earlier");
            // Refused before anything was written: no temporary file either.
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"chart.json"});
        }
    }
}

// A link at the target: the rules that replace the link itself treat it as
// no file there; the piece-by-piece replacement writes the file it leads
// to, and so judges that file.
TEST(Replacement, JudgesALinkAsTheFileItReplaces) {
    TempDir dir;
    fs::create_directory(dir / "elsewhere");
    const fs::path real = dir / "elsewhere" / "real.csv";
    const fs::path link = dir / "out.csv";
    test::write_file(real, "earlier");
    ASSERT_EQ(::chmod(real.c_str(), 0444), 0);
    fs::create_symlink(real, link);

    auto replacement = FileReplacement::begin(link, 4242);
    ASSERT_FALSE(replacement);
    EXPECT_EQ(replacement.error().code, EACCES);
    EXPECT_EQ(replacement.error().path, link);
    EXPECT_TRUE(fs::is_symlink(link));

    ASSERT_TRUE(replace_through(link, dir / "out.csv.part", "new", false));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(link), "new");
    EXPECT_EQ(mode_of(real), 0444);
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    EXPECT_EQ(test::read_file(real), "earlier");
}

// Under a name the program chose, whatever is not a regular file is
// refused before anything is written and stays as it was: a link is never
// written through, a FIFO never waited on.
TEST(Replacement, UnderAChosenNameRefusesWhatIsNoRegularFile) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        OsError::Kind kind;
        int code;
    };
    const std::vector<Case> cases = {
        {"a link to a file",
         [](const fs::path& at) {
             test::write_file(at.parent_path() / "real", "earlier");
             fs::create_symlink("real", at);
         },
         OsError::Kind::Link, 0},
        {"a dangling link", [](const fs::path& at) { fs::create_symlink("nowhere", at); },
         OsError::Kind::Link, 0},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         OsError::Kind::NotRegular, 0},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }, OsError::Kind::System,
         EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "out.wav";
        c.plant(target);
        const auto before = names_in(dir.path());
        const auto replacement = FileReplacement::begin(target, 4242, Links::Refuse);
        ASSERT_FALSE(replacement);
        EXPECT_EQ(replacement.error().kind, c.kind);
        EXPECT_EQ(replacement.error().code, c.code);
        EXPECT_EQ(replacement.error().path, target);
        EXPECT_EQ(names_in(dir.path()), before);
        if (fs::exists(dir / "real")) {
            EXPECT_EQ(test::read_file(dir / "real"), "earlier");
        }
    }
}

// A dangling link names no file: the output takes its place as a regular
// file, and whatever it points at, in a folder that exists or not, is never
// created.
TEST(Replacement, ReplacesADanglingLinkItselfAndNeverWritesWhereItPoints) {
    struct Case {
        std::string name;
        std::string points_at; // relative to the test's folder
    };
    const std::vector<Case> cases{
        {"a missing file beside it", "missing.wav"},
        {"a missing file in a folder that exists", "elsewhere/missing.wav"},
        {"a file in a folder that does not exist", "nowhere/missing.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "elsewhere");
        const fs::path link = dir / "out.wav";
        fs::create_symlink(dir / c.points_at, link);
        ASSERT_TRUE(FileReplacement::write_whole(link, "new", 4242));
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_TRUE(fs::is_regular_file(link));
        EXPECT_EQ(test::read_file(link), "new");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.points_at)));
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere", "out.wav"}));
    }
}

// Before it writes, a replacement clears what runs that died left in the
// folder it writes in: the folder of the path, or where a link leads.
TEST(Replacement, RemovesTheTemporariesOfDeadRunsBeforeItWrites) {
    const std::string dead = std::to_string(test::pid_of_ended_process());
    TempDir dir;
    fs::create_directory(dir / "real");
    test::write_file(dir / "real" / "out.wav", "earlier");
    fs::create_symlink(dir / "real" / "out.wav", dir / "link.wav");
    test::write_file(dir / (".out.wav." + dead + ".part"), "half");
    test::write_file(dir / "real" / (".out.wav." + dead + ".part"), "half");
    ASSERT_TRUE(FileReplacement::write_whole(dir / "out.wav", "new", 4242));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.wav", "out.wav", "real"}));
    ASSERT_TRUE(FileReplacement::write_whole(dir / "link.wav", "new", 4242));
    EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"out.wav"});
    EXPECT_EQ(temporary_path(dir / "out.wav", 4242), dir / ".out.wav.4242.part");
}

} // namespace
} // namespace tavelark::core
