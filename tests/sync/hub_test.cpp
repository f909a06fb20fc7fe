#include "sync/hub.hpp"

#include "core/history.hpp"
#include "core/lock_bounds.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/clock.hpp"
#include "support/env.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "sync/lock.hpp"
#include "sync/published.hpp"
#include "sync/shims.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tavelark::sync {
namespace {

namespace fs = std::filesystem;
using ::tavelark::test::read_file;
using ::tavelark::test::TempDir;
using ::tavelark::test::write_file;

TEST(Quote, MakesAnyTextOneLiteralShellWord) {
    EXPECT_EQ(quote("it's"), "'it'\\''s'");
    EXPECT_EQ(quote(""), "''");
    // What the shell makes of it.
    const TempDir dir;
    const Hub hub{LocalHub{dir.path()}};
    for (const std::string_view text :
         {"it's", "", "a b", "$(touch x)`y`", "-n", "'''", "\\\n\""}) {
        SCOPED_TRACE(text);
        const auto out = hub.shell("printf '%s' " + quote(text));
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out, text);
    }
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(ParseHub, TellsRemoteFromLocalAndRefusesWhatToolsWouldMisread) {
    struct Case {
        std::string text;
        std::optional<std::string> host; // none: local
        std::string path;
        std::string error = {};
    };
    const std::string tilde = ": a path beginning \"~name\" is not supported; give it relative "
                              "to the remote home";
    const Case cases[] = {
        {"host:dir", "host", "dir"},
        {"host:/srv/dir", "host", "/srv/dir"},
        {"host:", "host", ""},
        {"host:a:b", "host", "a:b"},
        {"a/b:c", std::nullopt, "a/b:c"},
        {":dir", std::nullopt, ":dir"},
        {"hub", std::nullopt, "hub"},
        {"./a:b", std::nullopt, "./a:b"},
        {"/mnt/hub", std::nullopt, "/mnt/hub"},
        {"host:~", "host", "."},
        {"host:~/h", "host", "h"},
        {"host:~/", "host", ""},
        {"host:-x", "host", "./-x"},
        {"host:~/-x", "host", "./-x"},
        {"host:~ann/h", std::nullopt, "", "refusing the hub host:~ann/h" + tilde},
        {"host:~~", std::nullopt, "", "refusing the hub host:~~" + tilde},
        {"-x", std::nullopt, "", "refusing the hub -x: it begins with \"-\""},
        {"-oX=y:z", std::nullopt, "", "refusing the hub -oX=y:z: it begins with \"-\""},
        {"--log-file=x", std::nullopt, "", "refusing the hub --log-file=x: it begins with \"-\""},
        {"-\x1b[2J", std::nullopt, "", "refusing the hub -\\u{1b}[2J: it begins with \"-\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto hub = parse_hub(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(hub);
            EXPECT_EQ(hub.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(hub) << hub.error().message();
        if (c.host) {
            const auto* remote = std::get_if<RemoteHub>(&hub->place);
            ASSERT_NE(remote, nullptr);
            EXPECT_EQ(remote->host, *c.host);
            EXPECT_EQ(remote->path, c.path);
            EXPECT_EQ(hub->spec(), *c.host + ":" + c.path);
        } else {
            const auto* local = std::get_if<LocalHub>(&hub->place);
            ASSERT_NE(local, nullptr);
            EXPECT_EQ(local->path, c.path);
            EXPECT_EQ(hub->spec(), c.text);
        }
    }
}

TEST(Hub, NamesPathsSoThatRsyncNeverTakesThemForHostsOrOptions) {
    EXPECT_EQ(Hub{LocalHub{"/srv/hub"}}.rsync_path("devices/a"), "/srv/hub/devices/a");
    EXPECT_EQ(Hub{LocalHub{":dir"}}.rsync_path("models"), "./:dir/models");
    EXPECT_EQ(Hub{LocalHub{"backup:2024"}}.rsync_path("devices/a"), "./backup:2024/devices/a");
    EXPECT_EQ((Hub{RemoteHub{"h", "a b"}}.rsync_path("models")), "h:a b/models");
    EXPECT_EQ((Hub{RemoteHub{"h", "./-x"}}.rsync_path("models")), "h:./-x/models");
    EXPECT_EQ(local_rsync_path("data:x/sync"), "./data:x/sync");
    EXPECT_EQ(local_rsync_path("/data"), "/data");
}

TEST(Hub, ReportsAFailingCommandWithItsTrimmedErrorAndAnUncreatableRoot) {
    const TempDir dir;
    const Hub hub{LocalHub{dir / "hub"}};
    const auto made = hub.shell("pwd -P; ls -1 ..");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, fs::canonical(dir / "hub").string() + "\nhub\n");

    const auto failed = hub.shell("echo out; printf '  oh\\033no \\n\\n' >&2; exit 3");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "hub " + (dir / "hub").string() + ": oh\\u{1b}no");

    write_file(dir / "file", "x");
    const Hub blocked{LocalHub{dir / "file" / "hub"}};
    const auto refused = blocked.shell("true");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              (dir / "file" / "hub").string() + ": Not a directory (os error 20)");
}

// A step that fails names why, whether it said so, said nothing or was cut
// off by a signal.
TEST(Hub, AFailingCommandAlwaysNamesItsCause) {
    const TempDir dir;
    const Hub hub{LocalHub{dir / "hub"}};
    struct Case {
        std::string command;
        std::string reason;
    };
    const Case cases[] = {
        {"echo out; exit 3", "exited with status 3"},
        {"kill -KILL $$", "killed by signal 9"},
        {"echo cut short >&2; kill -TERM $$", "cut short; killed by signal 15"},
        {"echo said >&2; exit 1", "said"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto failed = hub.shell(c.command);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "hub " + (dir / "hub").string() + ": " + c.reason);
    }
}

// A file written into a hub folder replaces whatever stands in its name's
// place (a link to a folder or a file outside the hub is replaced, never
// followed), and keeps its bytes, its permissions and its second; a
// temporary a stopped write left goes, and none of this write stays.
TEST(HubWrite, ReplacesTheNameItselfAndKeepsTheFilesTimeAndPermissions) {
    const TempDir dir;
    const Hub hub{LocalHub{dir / "hub"}};
    const fs::path source = dir / "tracklist.csv";
    write_file(source, "folder,title\na,b\n");
    fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write);
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(50);
    fs::last_write_time(source, when);
    const fs::path outside = dir / "outside";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> lay; ///< in the name's place
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}},
        {"a link to a folder outside",
         [&](const fs::path& at) { fs::create_directory_symlink(outside, at); }},
        {"a link to a file outside",
         [&](const fs::path& at) { fs::create_symlink(outside / "kept.txt", at); }},
        {"an older file", [](const fs::path& at) { write_file(at, "old"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "hub");
        fs::remove_all(outside);
        write_file(outside / "kept.txt", "kept");
        const fs::path folder = dir / "hub" / "devices" / "alpha";
        fs::create_directories(folder);
        write_file(folder / ".tracklist.csv.0123456789abcdef", "left by a stopped write");
        c.lay(folder / "tracklist.csv");
        const auto written = hub.write_in("devices/alpha", false, "tracklist.csv", source);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_TRUE(*written);
        const fs::path file = folder / "tracklist.csv";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(read_file(file), "folder,title\na,b\n");
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(file)),
                  std::chrono::floor<std::chrono::seconds>(when));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"tracklist.csv"});
        std::vector<std::string> outside_names;
        for (const auto& entry : fs::directory_iterator(outside)) {
            outside_names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(outside_names, std::vector<std::string>{"kept.txt"});
        EXPECT_EQ(read_file(outside / "kept.txt"), "kept");
    }
    // A folder not made is not written; a source that is no regular file is
    // refused before the hub is asked.
    const auto missing = hub.write_in("devices/bravo", false, "tracklist.csv", source);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(fs::exists(dir / "hub" / "devices" / "bravo"));
    const auto folder_source = hub.write_in("devices/alpha", false, "tracklist.csv", outside);
    ASSERT_FALSE(folder_source);
    EXPECT_EQ(folder_source.error().message(), outside.string() + ": not a regular file");
}

// The refusal of a step names the link that led elsewhere: a folder
// already entered and then swapped for a link fails the next step's check
// (the shell still stands in the folder, wherever it was moved), and it is
// that folder, not the next step's, that is refused.
TEST(Hub, EnteringAFolderNamesTheLinkThatLedElsewhere) {
    const TempDir dir;
    const fs::path root = dir / "hub";
    const Hub hub{LocalHub{root}};
    const fs::path outside = dir / "outside";
    // Run before each `cd` of the step into "bravo": swaps `devices` for a
    // link to a copy of it, outside the hub.
    const std::string swap_on_bravo = fmt::format(
        "cd() {{ if [ \"$2\" = ./bravo ] && [ ! -L {0} ]; then cp -R {0} {1} && mv {0} {0}.aside "
        "&& ln -s {1} {0}; fi; command cd \"$@\"; }}; ",
        quote((root / "devices").string()), quote(outside.string()));
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string before; ///< shell text run before the steps
        std::string refused;
    };
    const Case cases[] = {
        {"the device's entry a link",
         [&] {
             fs::rename(root / "devices" / "bravo", outside);
             fs::create_directory_symlink(outside, root / "devices" / "bravo");
         },
         "", "devices/bravo"},
        {"devices a link",
         [&] {
             fs::rename(root / "devices", outside);
             fs::create_directory_symlink(outside, root / "devices");
         },
         "", "devices"},
        {"devices swapped for a link once entered", [] {}, swap_on_bravo, "devices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::remove_all(root.string() + "/devices.aside");
        fs::create_directories(root / "devices" / "bravo");
        c.make();
        const auto entered =
            hub.shell(c.before + enter_command("devices/bravo", false) + " && touch entered");
        ASSERT_FALSE(entered);
        EXPECT_TRUE(is_hub_link(entered.error())) << entered.error().message();
        EXPECT_EQ(entered.error().text, c.refused);
        EXPECT_EQ(entered.error().message(),
                  (root / c.refused).string() + ": a symbolic link, which is not followed");
        EXPECT_FALSE(fs::exists(outside / "entered"));
        EXPECT_FALSE(fs::exists(root / "devices.aside" / "bravo" / "entered"));
    }
}

TEST(Hub, ARootWhoseNameEndsInLineFeedsIsEnteredLikeAnyOther) {
    const TempDir dir;
    const fs::path source = dir / "tracklist.csv";
    write_file(source, "folder,title\na,b\n");
    for (const std::string name : {"hub\n", "hub\n\n", "h\nub", "hub"}) {
        SCOPED_TRACE(core::escape_controls(name));
        const fs::path root = dir / name;
        const Hub hub{LocalHub{root}};
        write_file(root / "devices" / "bravo" / "snapshot.json", "{}");
        const auto listed = hub.devices();
        ASSERT_TRUE(listed) << listed.error().message();
        EXPECT_EQ(*listed, (std::vector<DeviceEntry>{
                               {.name = "bravo", .kind = DeviceEntry::Kind::Published}}));
        const auto written = hub.write_in("devices/alpha", true, "tracklist.csv", source);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(read_file(root / "devices" / "alpha" / "tracklist.csv"), read_file(source));
        const auto pulled =
            hub.pull_devices(std::vector<std::string>{"bravo"}, dir / ("remote-" + name));
        ASSERT_TRUE(pulled) << pulled.error().message();
        EXPECT_TRUE(pulled->empty());
        EXPECT_EQ(read_file(dir / ("remote-" + name) / "bravo" / "snapshot.json"), "{}");
    }
}

TEST(DeviceName, AllowsOnlyShortLowerCaseNames) {
    for (const std::string& good :
         {std::string("a"), std::string("studio-mac-18bcfe56800"), std::string(80, 'z')}) {
        EXPECT_TRUE(is_device_name(good)) << good;
    }
    for (const std::string& bad :
         {std::string(""), std::string("A"), std::string("x.y"), std::string("../x"),
          std::string("a b"), std::string(81, 'z'), std::string("ä")}) {
        EXPECT_FALSE(is_device_name(bad)) << bad;
    }
    EXPECT_EQ(quoted_name("a\"b\\c\x1b"), "\"a\\\"b\\\\c\\u{1b}\"");
}

// A quoted name and the core's debugging form of a text follow one rule
// except for the zero byte, which a name shows as "\u{0}" and the debugging
// form as "\0"; the escape alone neither quotes nor escapes quotes and
// backslashes.
TEST(QuotedName, MatchesTheDebugFormSaveForTheZeroByte) {
    struct Case {
        const char* name;
        std::string text;
        std::string quoted;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain", "abc", "\"abc\"", "abc"},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"named escapes", "\n\r\t", "\"\\n\\r\\t\"", "\\n\\r\\t"},
        {"other C0 controls", "\x01\x1b\x1f", "\"\\u{1}\\u{1b}\\u{1f}\"", "\\u{1}\\u{1b}\\u{1f}"},
        {"delete", "\x7f", "\"\\u{7f}\"", "\\u{7f}"},
        {"C1 controls", "\xC2\x80x\xC2\x9F", "\"\\u{80}x\\u{9f}\"", "\\u{80}x\\u{9f}"},
        {"a lead byte before a quote", "\xC2\"", "\"\xC2\\\"\"", "\xC2\""},
        {"a lone lead byte", "\xC2", "\"\xC2\"", "\xC2"},
        {"ill-formed bytes", "\xff\xfe", "\"\xff\xfe\"", "\xff\xfe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quoted_name(c.text), c.quoted);
        EXPECT_EQ(core::debug_string(c.text), c.quoted);
        EXPECT_EQ(core::escape_controls(c.text), c.escaped);
    }
    const std::string zero(1, '\0');
    EXPECT_EQ(quoted_name(zero), "\"\\u{0}\"");
    EXPECT_EQ(core::debug_string(zero), "\"\\0\"");
    EXPECT_EQ(core::escape_controls(zero), "\\u{0}");
}

// One second for a wait of the hub lock's commands on another command's
// `lock/.breaking` while it lives, instead of five.
class ShortTurnWait {
public:
    ShortTurnWait() {
        core::LockBounds shorter = before_;
        shorter.turn_wait = std::chrono::seconds(1);
        core::set_lock_bounds(shorter);
    }
    ~ShortTurnWait() { core::set_lock_bounds(before_); }
    ShortTurnWait(const ShortTurnWait&) = delete;
    ShortTurnWait& operator=(const ShortTurnWait&) = delete;

private:
    core::LockBounds before_ = core::lock_bounds();
};

// What a take refused by another command's `lock/.breaking` in the lock
// under `root`, holding `line`, says: when that `.breaking` turns stale.
std::string breaking_in_the_way(const fs::path& root, const std::string& line) {
    struct stat made {};
    if (::stat((root / "lock" / ".breaking").c_str(), &made) != 0) {
        return "no lock/.breaking";
    }
    return "lock/.breaking on the hub stays in the way (another sync's command on the lock; the "
           "lock holds " +
           line + "); it becomes stale at " +
           core::iso_utc(static_cast<std::uint64_t>(made.st_mtime) * 1000 + 1'800'000) +
           " by the hub's clock";
}

// A local hub in a test folder, with the lock taken at set times.
class HubLock : public ::testing::Test {
protected:
    std::expected<Lock, SyncError> take(std::string_view device, std::int64_t now_ms) {
        return take_lock(
            hub, device, 77, [now_ms] { return now_ms; }, notices);
    }

    std::string owner() const { return read_file(root / "lock" / "owner"); }

    // `text` with "{hub}" as the hub's path.
    std::string filled_hub(std::string text) const {
        if (const auto at = text.find("{hub}"); at != std::string::npos) {
            text.replace(at, 5, root.string());
        }
        return text;
    }

    // Everything in the hub root but `devices/`: the lock and any scratch
    // folder a command left.
    std::string leftovers() const {
        std::string out;
        for (const auto& entry : fs::directory_iterator(root)) {
            if (entry.path().filename() != "devices") {
                out += entry.path().filename().string() + " ";
            }
        }
        return out;
    }

    TempDir dir;
    fs::path root = dir / "hub";
    Hub hub{LocalHub{root}};
    std::ostringstream notices;
};

TEST_F(HubLock, BreaksOnlyALockOlderThanThirtyMinutes) {
    constexpr std::int64_t t = 1'700'000'000'000;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::string name;
        std::string line;
        std::int64_t now_ms;
        bool broken;
        /// A refusal's end: when the lock becomes stale, if still to come.
        std::string until = "try again in a minute";
    };
    const Case cases[] = {
        {"stamp 0", "x 0", t, true},
        {"exactly thirty minutes", "x 1700000000000", t + 1'800'000, false},
        {"a millisecond more", "x 1700000000000", t + 1'800'001, true},
        {"with a plus", "x +1700000000000", t + 1'800'000, false},
        {"no stamp", "x", t, true},
        {"not a number", "x 17e11", t, true},
        {"past 64 bits", "x 18446744073709551616", t, true},
        {"a future stamp", "x 1800000000000", t, false, "it becomes stale at 2027-01-15T08:30:00Z"},
        {"the largest stamp, for ever", "x 18446744073709551615", max, false,
         "it becomes stale at 584556019-04-03T14:25:51Z"},
        {"surrounding blanks", "  x 1700000000000  ", t + 5, false,
         "it becomes stale at 2023-11-14T22:43:20Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        write_file(root / "lock" / "owner", c.line + "\n");
        notices.str("");
        const std::string shown =
            c.line.substr(c.line.find_first_not_of(' '),
                          c.line.find_last_not_of(' ') + 1 - c.line.find_first_not_of(' '));
        {
            auto lock = take("dev", c.now_ms);
            if (!c.broken) {
                ASSERT_FALSE(lock);
                EXPECT_EQ(lock.error().message(),
                          "another sync holds the hub (" + shown + "); " + c.until);
                EXPECT_EQ(notices.str(), "");
                EXPECT_EQ(owner(), c.line + "\n");
                continue;
            }
            ASSERT_TRUE(lock) << lock.error().message();
            EXPECT_EQ(notices.str(), "sync: breaking a stale lock (" + shown + ")\n");
            EXPECT_EQ(owner(), "dev " + std::to_string(c.now_ms) + "\n");
            EXPECT_EQ(leftovers(), "lock ");
        }
        EXPECT_EQ(leftovers(), "");
    }
}

TEST_F(HubLock, AYoungLockWithoutOwnerRefusesAsOneBeingTaken) {
    fs::create_directories(root / "lock");
    const auto lock = take("dev", 5);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(),
              "another sync holds the hub (no owner line); try again in a minute");
    EXPECT_TRUE(fs::exists(root / "lock"));
}

TEST_F(HubLock, WritesAnOwnerLineThatLooksLikeAnOption) {
    const auto lock = take("-n", 1234);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(owner(), "-n 1234\n");
    EXPECT_TRUE(fs::is_directory(root / "devices"));
}

// Another command's `lock/.breaking` is waited out; one that stays holds
// the lock until it turns stale, by the hub's clock, which the refusal
// says.
TEST_F(HubLock, LeavesALockThatAnotherSyncIsBreaking) {
    const ShortTurnWait short_wait;
    write_file(root / "lock" / "owner", "x 0\n");
    fs::create_directories(root / "lock" / ".breaking");
    const auto lock = take("dev", 1'700'000'000'000);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), breaking_in_the_way(root, "x 0"));
    EXPECT_EQ(notices.str(), "sync: breaking a stale lock (x 0)\n");
    EXPECT_EQ(owner(), "x 0\n");
    EXPECT_TRUE(fs::is_directory(root / "lock" / ".breaking"));
}

// Whatever bytes an owner line holds, the break compares them as they are:
// a stale lock is broken once and taken, a fresh one refuses and stays. The
// messages show the line in its terminal form, cut after 200 bytes.
TEST_F(HubLock, AnOwnerLineOfAnyBytesIsBrokenWhenStaleAndKeptWhenFresh) {
    constexpr std::int64_t t = 1'700'000'000'000;
    // Both of the same width, so that a line's length does not depend on
    // its age.
    const std::string stale = std::to_string(t - 1'800'001);
    const std::string fresh = std::to_string(t - 5);
    std::string wide;
    for (int i = 0; i < 1'660; ++i) {
        wide += "\xE4\xB8\xAD";
    }
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string name;
        /// The owner line, "@" standing for its stamp; one without it has
        /// no stamp and is always stale.
        std::string line;
        /// What messages show of it.
        std::string shown;
    };
    const Case cases[] = {
        {"not UTF-8", "\xFF\xFE @", fffd + fffd + " @"},
        {"a zero byte", std::string("x\0y @", 5), "x\\u{0}y @"},
        {"an escape sequence", "x\x1B[2J @", "x\\u{1b}[2J @"},
        {"empty", "", ""},
        {"no stamp, a cut character", "x \xC3", "x " + fffd},
        // 18 bytes, then three-byte characters and two letters up to 5,000
        // bytes: the 61st character would pass 200, and the 4 KiB read back
        // ends inside one.
        {"5,000 bytes", "x @   " + wide + "ab", "x @   " + wide.substr(0, 180) + "…"},
    };
    for (const Case& c : cases) {
        for (const std::string& stamp : {stale, fresh}) {
            const auto at = c.line.find('@');
            if (stamp == fresh && at == std::string::npos) {
                continue;
            }
            SCOPED_TRACE(c.name + (stamp == fresh ? ", fresh" : ", stale"));
            const auto stamped = [&](std::string text) {
                if (const auto mark = text.find('@'); mark != std::string::npos) {
                    text.replace(mark, 1, stamp);
                }
                return text;
            };
            const std::string line = stamped(c.line);
            const std::string shown = stamped(c.shown);
            fs::remove_all(root);
            write_file(root / "lock" / "owner", line + "\n");
            notices.str("");
            {
                const auto lock = take("dev", t);
                if (stamp == fresh) {
                    ASSERT_FALSE(lock);
                    EXPECT_EQ(lock.error().message(),
                              "another sync holds the hub (" + shown +
                                  "); it becomes stale at 2023-11-14T22:43:19Z");
                    EXPECT_EQ(notices.str(), "");
                    EXPECT_EQ(owner(), line + "\n");
                    EXPECT_EQ(leftovers(), "lock ");
                    continue;
                }
                ASSERT_TRUE(lock) << lock.error().message();
                EXPECT_EQ(notices.str(), "sync: breaking a stale lock (" + shown + ")\n");
                EXPECT_EQ(owner(), "dev " + std::to_string(t) + "\n");
            }
            EXPECT_EQ(leftovers(), "");
        }
    }
}

// The shell, on PATH for this test only, removes the lock right before the
// break looks at it.
TEST_F(HubLock, ALockRemovedBeforeTheBreakIsTakenAfresh) {
    const test::Shims shims(dir / "shims");
    const auto options =
        shims.options({.tag = "t", .faults = "sh:run@2", .command = "rm -rf lock"}, dir.path());
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [name, value] : options.env) {
        const char* old = std::getenv(name.c_str());
        saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    write_file(root / "lock" / "owner", "x 0\n");
    {
        const auto lock = take("dev", 1'700'000'000'000);
        ASSERT_TRUE(lock) << lock.error().message();
        EXPECT_EQ(owner(), "dev 1700000000000\n");
    }
    for (const auto& [name, value] : saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    // Take, break (found changed), take again, release.
    ASSERT_EQ(shims.count("t", "sh"), 4);
    EXPECT_EQ(notices.str(), "sync: breaking a stale lock (x 0)\n");
    EXPECT_EQ(leftovers(), "");
}

TEST_F(HubLock, OnlyTheHolderRenewsAndReleases) {
    constexpr std::int64_t t = 1'700'000'000'000;
    auto a = take("a", t);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(a->renew(t + 10));
    EXPECT_EQ(owner(), "a " + std::to_string(t + 10) + "\n");

    auto b = take("b", t + 10 + 1'800'001);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(notices.str(), "sync: breaking a stale lock (a " + std::to_string(t + 10) + ")\n");
    const auto lost = a->renew(t + 1'900'000);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(),
              "the hub lock was taken over by another sync; stopped before changing the hub");
    const std::string b_line = "b " + std::to_string(t + 10 + 1'800'001) + "\n";
    EXPECT_EQ(owner(), b_line);
    { const Lock gone = std::move(*a); }
    EXPECT_EQ(owner(), b_line);
    EXPECT_EQ(leftovers(), "lock ");
    // Another sync's lock is no lock this one left.
    EXPECT_EQ(notices.str(), "sync: breaking a stale lock (a " + std::to_string(t + 10) + ")\n");

    // A renewal that cannot write keeps the line it had.
    fs::create_directories(root / "lock" / ".owner" / "full");
    const auto failed = b->renew(t + 1'900'000);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("hub " + root.string() + ": "))
        << failed.error().message();
    EXPECT_EQ(b->owner(), b_line.substr(0, b_line.size() - 1));
    fs::remove_all(root / "lock" / ".owner");
    ASSERT_TRUE(b->renew(t + 1'900'001));
    EXPECT_EQ(owner(), "b " + std::to_string(t + 1'900'001) + "\n");
    { const Lock gone = std::move(*b); }
    EXPECT_EQ(leftovers(), "");
}

// A release that cannot be done while the lock is still this sync's says
// so, with the time its owner line turns stale.
TEST_F(HubLock, AReleaseThatFailsSaysTheLockWasLeftAndWhenItTurnsStale) {
    // One wait for the `.breaking` in the way, well within the deadline
    // however busy the machine.
    const ShortTurnWait short_wait;
    constexpr std::int64_t t = 1'700'000'000'000; // 2023-11-14T22:13:20Z
    struct Case {
        std::string name;
        std::int64_t renewed_at;
        std::string stale_at;
        /// The mark inside the `.breaking` in the way: none, or another
        /// run's (this one is "dev-77-18bcfe56800").
        std::string mark;
    };
    const Case cases[] = {
        {"as taken", t, "2023-11-14T22:43:20Z", ""},
        {"renewed a minute later", t + 60'000, "2023-11-14T22:44:20Z", ""},
        {"another process's break", t, "2023-11-14T22:43:20Z", "dev-78-18bcfe56800"},
        {"another time's break", t, "2023-11-14T22:43:20Z", "dev-77-18bcfe56801"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        notices.str("");
        {
            auto lock = take("dev", t);
            ASSERT_TRUE(lock) << lock.error().message();
            ASSERT_TRUE(lock->renew(c.renewed_at));
            fs::create_directories(root / "lock" / ".breaking" / c.mark);
        }
        EXPECT_EQ(notices.str(), "sync: the hub lock was left in place (hub " + root.string() +
                                     ": lock/.breaking is in the way: a break of the lock is "
                                     "under way or was cut short); it becomes stale at " +
                                     c.stale_at + "\n");
        EXPECT_EQ(owner(), "dev " + std::to_string(c.renewed_at) + "\n");
        EXPECT_TRUE(fs::is_directory(root / "lock" / ".breaking" / c.mark));
    }
    // This run's own, left by a command of it cut short, is taken away
    // with the lock.
    fs::remove_all(root);
    notices.str("");
    {
        auto lock = take("dev", t);
        ASSERT_TRUE(lock) << lock.error().message();
        fs::create_directories(root / "lock" / ".breaking" / "dev-77-18bcfe56800");
    }
    EXPECT_EQ(notices.str(), "");
    EXPECT_EQ(leftovers(), "");
}

// The hub script's step hook (sync/hub.sh): while it lives, every lock
// command runs the shell script `body` between two of its steps, "$1 $2"
// the command and the step.
class StepHook {
public:
    StepHook(const fs::path& file, const std::string& body) {
        write_file(file, "#!/bin/sh\n" + body);
        fs::permissions(file, fs::perms::owner_all);
        if (const char* old = std::getenv(variable)) {
            saved_ = old;
        }
        ::setenv(variable, file.c_str(), 1);
    }
    ~StepHook() {
        if (saved_) {
            ::setenv(variable, saved_->c_str(), 1);
        } else {
            ::unsetenv(variable);
        }
    }
    StepHook(const StepHook&) = delete;
    StepHook& operator=(const StepHook&) = delete;

private:
    static constexpr const char* variable = "TAVELARK_HUB_STEP_HOOK";
    std::optional<std::string> saved_;
};

// Another command's `lock/.breaking` (a break under way, an older build's
// release looking at the lock) made in this sync's lock as its renewal or
// release begins is waited out: gone within the wait, the lock is renewed
// or released; staying, it is in the way, which is no taking over and
// leaves the lock in place, said so. Only a lock whose owner line changed,
// or that went, is another's: it is left as it is. The hook acts at each
// second of the wait.
TEST_F(HubLock, ARenewalOrReleaseWaitsOutAnotherCommandsBreakingThenDecides) {
    const ShortTurnWait short_wait;
    constexpr std::int64_t t = 1'700'000'000'000; // 2023-11-14T22:13:20Z
    const std::string in_the_way = "hub " + root.string() +
                                   ": lock/.breaking is in the way: a break of the lock is under "
                                   "way or was cut short";
    const std::string taken_over =
        "the hub lock was taken over by another sync; stopped before changing the hub";
    const std::string mine = "dev " + std::to_string(t) + "\n";
    const std::string other = "other 1700000000001\n";
    const std::string breaking = "lock/.breaking/other-9-1a";
    struct Case {
        std::string name;
        std::string command; ///< "renew" or "release"
        std::string meanwhile;
        /// The renewal's error (empty: renewed), or the release's notice.
        std::string err;
        /// The owner line left (empty: no lock), and whether the
        /// `.breaking` stays in it.
        std::string owner;
        bool breaking_stays;
    };
    // Moved aside with this sync's line in it, its `.breaking` gone, and
    // another's lock in its place, as a break and the next take leave it
    // for an instant.
    const std::string moved = fmt::format("if [ ! -d lock.aside ]; then mv lock lock.aside && "
                                          "rm -rf lock.aside/.breaking && mkdir lock && "
                                          "printf '{}' >lock/owner; fi",
                                          other);
    const std::string changed = fmt::format("printf '{}' >lock/.o && mv lock/.o lock/owner", other);
    // Moved aside likewise, and a link to it in its place: by the link the
    // lock is the very folder the command stands in, with this sync's line.
    const std::string linked = "if [ ! -d lock.aside ]; then mv lock lock.aside && "
                               "rm -rf lock.aside/.breaking && ln -s lock.aside lock; fi";
    const Case cases[] = {
        {"a renewal, the .breaking gone", "renew", "rm -rf lock/.breaking", "",
         "dev " + std::to_string(t + 10) + "\n", false},
        {"a renewal, the .breaking staying", "renew", ":", in_the_way, mine, true},
        {"a renewal, the owner line changed", "renew", changed, taken_over, other, true},
        {"a renewal, the lock moved aside", "renew", moved, taken_over, other, false},
        {"a renewal, the lock swapped for a link to it", "renew", linked, taken_over, mine, false},
        {"a release, the .breaking gone", "release", "rm -rf lock/.breaking", "", "", false},
        {"a release, the .breaking staying", "release", ":",
         "sync: the hub lock was left in place (" + in_the_way +
             "); it becomes stale at 2023-11-14T22:43:20Z\n",
         mine, true},
        {"a release, the owner line changed", "release", changed, "", other, true},
        {"a release, the lock moved aside", "release", moved, "", other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        notices.str("");
        auto lock = take("dev", t);
        ASSERT_TRUE(lock) << lock.error().message();
        bool freed = false;
        {
            const StepHook hook(dir / "hook",
                                fmt::format("cd '{}' || exit 1\ncase \"$1 $2\" in\n"
                                            "'{} start') mkdir -p {} ;;\n'{} waiting') {} ;;\n"
                                            "esac\n",
                                            root.string(), c.command, breaking, c.command,
                                            c.meanwhile));
            if (c.command == "renew") {
                const auto renewed = lock->renew(t + 10);
                EXPECT_EQ(renewed ? std::string() : renewed.error().message(), c.err);
            } else {
                freed = lock->release();
                EXPECT_EQ(notices.str(), c.err);
            }
        }
        if (c.command == "release") {
            EXPECT_EQ(freed, c.owner != mine);
        }
        if (c.owner.empty()) {
            EXPECT_FALSE(fs::exists(root / "lock"));
        } else {
            EXPECT_EQ(owner(), c.owner);
            EXPECT_EQ(fs::exists(root / breaking), c.breaking_stays);
            EXPECT_EQ(fs::exists(root / "lock" / ".breaking"), c.breaking_stays);
        }
        // Nothing else of the lock's commands left behind, or made in a
        // lock that is not this sync's.
        EXPECT_EQ(leftovers(),
                  std::string(c.owner.empty() ? "" : "lock ") +
                      (c.meanwhile == moved || c.meanwhile == linked ? "lock.aside " : ""));
        fs::remove_all(root);
    }
}

// The shims first on PATH while it lives, with the environment of `run`.
class ShimsOnPath {
public:
    ShimsOnPath(const test::Shims& shims, const test::ShimRun& run, const fs::path& cwd) {
        for (const auto& [name, value] : shims.options(run, cwd).env) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ShimsOnPath() {
        for (const auto& [name, value] : saved_) {
            set(name, value);
        }
    }
    ShimsOnPath(const ShimsOnPath&) = delete;
    ShimsOnPath& operator=(const ShimsOnPath&) = delete;

private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A take or a renewal whose answer was lost after the hub ran it: the lock
// may hold the line it wrote, and the release still knows it for its own.
// When that release fails too, the lock is said to be left, stale at the
// latest line's time.
TEST_F(HubLock, ALockWhoseAnswerWasLostIsStillReleasedOrNamedAsLeft) {
    constexpr std::int64_t t = 1'700'000'000'000; // 2023-11-14T22:13:20Z
    constexpr std::int64_t renewed = t + 60'000;
    const std::string killed = "hub " + root.string() + ": killed by signal 9";
    struct Case {
        std::string name;
        std::string faults; ///< calls of `sh`: 1 the take, 2 the renewal, then the release
        bool renews;
        std::string err;                  ///< of the take, or of the renewal
        std::string notices;              ///< "{hub}" filled in
        std::optional<std::string> stays; ///< the owner line left; none: released
    };
    const Case cases[] = {
        {"the take's answer lost", "sh:cut@1", false, killed, "", std::nullopt},
        {"the take's answer lost, its release failing", "sh:cut@1 sh:fail@2", false, killed,
         "sync: the hub lock was left in place (hub {hub}: sh failed by the test at call 2); it "
         "becomes stale at 2023-11-14T22:43:20Z\n",
         "dev " + std::to_string(t)},
        {"a renewal's answer lost", "sh:cut@2", true, killed, "", std::nullopt},
        {"a renewal's answer lost, the release failing", "sh:cut@2 sh:fail@3", true, killed,
         "sync: the hub lock was left in place (hub {hub}: sh failed by the test at call 3); it "
         "becomes stale at 2023-11-14T22:44:20Z\n",
         "dev " + std::to_string(renewed)},
    };
    const test::Shims shims(dir / "shims");
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        notices.str("");
        const std::string tag = fmt::format("cut{}", ++run);
        {
            const ShimsOnPath on_path(shims, {.tag = tag, .faults = c.faults}, dir.path());
            auto lock = take("dev", t);
            if (!c.renews) {
                ASSERT_FALSE(lock);
                EXPECT_EQ(lock.error().message(), c.err);
            } else {
                ASSERT_TRUE(lock) << lock.error().message();
                const auto renewal = lock->renew(renewed);
                ASSERT_FALSE(renewal);
                EXPECT_EQ(renewal.error().message(), c.err);
                EXPECT_EQ(owner(), "dev " + std::to_string(renewed) + "\n");
            }
        }
        EXPECT_EQ(notices.str(), filled_hub(c.notices));
        if (c.stays) {
            EXPECT_EQ(owner(), *c.stays + "\n");
            EXPECT_EQ(leftovers(), "lock ");
        } else {
            EXPECT_EQ(leftovers(), "");
        }
    }
}

// A port on 127.0.0.1 whose first connection is closed at once, before any
// SSH greeting, after which nothing listens there: a server that goes away
// as a sync connects.
class ClosingPort {
public:
    ClosingPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        const auto* any = reinterpret_cast<sockaddr*>(&address);
        if (listener_ < 0 || ::bind(listener_, any, length) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe(stop_.data()) != 0) {
            ADD_FAILURE() << "no port for the test";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            std::array<pollfd, 2> wait{{{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}}};
            if (::poll(wait.data(), wait.size(), -1) > 0 && (wait[0].revents & POLLIN) != 0) {
                const int connection = ::accept(listener_, nullptr, nullptr);
                ::close(listener_);
                listener_ = -1;
                if (connection >= 0) {
                    ::close(connection);
                }
            }
        });
    }
    ~ClosingPort() {
        if (thread_.joinable()) {
            (void)::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (const int fd : {listener_, stop_[0], stop_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ClosingPort(const ClosingPort&) = delete;
    ClosingPort& operator=(const ClosingPort&) = delete;

    [[nodiscard]] int port() const { return port_; }

private:
    int listener_ = -1;
    std::array<int, 2> stop_{-1, -1};
    int port_ = 0;
    std::thread thread_;
};

// A take whose ssh could not set up the connection never reached the hub:
// it took nothing, so nothing is released or said to be left, whatever the
// server does by the time a release would have tried.
TEST_F(HubLock, ATakeThatNeverReachedTheHubLeavesNoLockToSpeakOf) {
    const test::Shims shims(dir / "shims");
    struct Case {
        std::string name;
        bool server_closes; ///< else nothing listens at the port
    };
    const Case cases[] = {
        {"the server closes the connection before its greeting, then is gone", true},
        {"no server at the port", false},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notices.str("");
        int port = 0;
        std::optional<ClosingPort> closing;
        if (c.server_closes) {
            port = closing.emplace().port();
        } else {
            const ClosingPort unused;
            port = unused.port();
        }
        const fs::path config = dir / "ssh_config";
        write_file(config, fmt::format("Host hubhost\n  HostName 127.0.0.1\n  Port {}\n"
                                       "  StrictHostKeyChecking no\n"
                                       "  UserKnownHostsFile /dev/null\n",
                                       port));
        const std::string tag = fmt::format("gone{}", ++run);
        const Hub remote{RemoteHub{"hubhost", root.string()}};
        {
            const ShimsOnPath on_path(shims, {.tag = tag, .ssh_config = config.string()},
                                      dir.path());
            const auto lock = take_lock(
                remote, "dev", 77, [] { return std::int64_t{1'700'000'000'000}; }, notices);
            ASSERT_FALSE(lock);
            EXPECT_TRUE(lock.error().message().starts_with("hub hubhost:" + root.string() + ": "))
                << lock.error().message();
        }
        EXPECT_EQ(notices.str(), "");
        EXPECT_EQ(shims.count(tag, "ssh"), 1);
    }
}

// An ssh that ends with its own failure (status 255) once its connection
// is set up, as when the connection is cut, is named as a lost connection,
// ssh's words kept; a command on the hub lock says what it may still do on
// the hub, where the remote shell outlives the connection. The take's
// release, lost alike, adds nothing of its own.
TEST_F(HubLock, ALostConnectionIsNamedWithWhatALockCommandMayStillDoThere) {
    const fs::path bin = dir / "lost-bin";
    const std::string lost = "the connection to the hub was lost (ssh exited with status 255";
    const std::string may_leave = fmt::format(
        "; the command on the hub lock may still be at work there, {} s at most: a take or a "
        "renewal may leave this run's lock (a take takes back what it made once the hub finds "
        "that its answer cannot be delivered), which this device's next sync clears at once and "
        "other devices once it is stale",
        core::lock_bounds().deadline.count());
    struct Case {
        std::string name;
        std::string ssh; ///< the body of the `ssh` on PATH
        std::string why; ///< after "hub {hub}: "; "{lock}" where a lock command says more
    };
    const Case cases[] = {
        {"without a word", "exit 255", lost + "){lock}"},
        {"with ssh's own words",
         "echo 'Connection to hubhost closed by remote host.' >&2; exit 255",
         lost + ": Connection to hubhost closed by remote host.){lock}"},
    };
    const Hub remote{RemoteHub{"hubhost", root.string()}};
    const std::string prefix = "hub hubhost:" + root.string() + ": ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notices.str("");
        write_file(bin / "ssh", "#!/bin/sh\n" + c.ssh + "\n");
        fs::permissions(bin / "ssh", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        const tavelark::test::ScopedEnv on_path(
            "PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        const auto lock = take_lock(
            remote, "dev", 77, [] { return std::int64_t{1'700'000'000'000}; }, notices, "here");
        ASSERT_FALSE(lock);
        std::string with_lock = c.why;
        with_lock.replace(with_lock.find("{lock}"), 6, may_leave);
        EXPECT_EQ(lock.error().message(), prefix + with_lock);
        EXPECT_EQ(notices.str(), "");
        // Any other command: the connection alone.
        const auto listed = remote.shell("ls");
        ASSERT_FALSE(listed);
        std::string alone = c.why;
        alone.erase(alone.find("{lock}"), 6);
        EXPECT_EQ(listed.error().message(), prefix + alone);
    }
}

// A hub's device folders as the pull meets them: each case has the device
// "bad" beside the well-formed "good", and a copy of each already pulled
// with junk in it.
TEST(HubPull, PullsOnlyThePublishedFilesWithinTheirLimitsAndLeavesOutTheRest) {
    const TempDir dir;
    const fs::path root = dir / "hub";
    const fs::path into = dir / "remote";
    const Hub hub{LocalHub{root}};
    const fs::path bad = root / "devices" / "bad";
    const auto sparse = [](const fs::path& path, std::uint64_t size) {
        write_file(path, "");
        fs::resize_file(path, size);
    };
    const auto too_large = [](std::uint64_t limit) {
        return fmt::format("the file is {} bytes, larger than the {} byte limit", limit + 1, limit);
    };
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string file; ///< what the refusal names in `bad`; empty: the folder
        std::string why;  ///< empty: "bad" is pulled
    };
    const Case cases[] = {
        {"junk beside the published files",
         [&] {
             sparse(bad / "junk.bin", 1ULL << 30);
             write_file(bad / "photos" / "a.jpg", "x");
         },
         "", ""},
        {"a snapshot past its limit",
         [&] { sparse(bad / "snapshot.json", snapshot_max_bytes + 1); }, "snapshot.json",
         too_large(snapshot_max_bytes)},
        {"a track list past its limit",
         [&] { sparse(bad / "tracklist.csv", tracklist_max_bytes + 1); }, "tracklist.csv",
         too_large(tracklist_max_bytes)},
        {"a telemetry copy past its limit",
         [&] { sparse(bad / "telemetry.db", telemetry_copy_max_bytes + 1); }, "telemetry.db",
         too_large(telemetry_copy_max_bytes)},
        {"a snapshot that is a link",
         [&] {
             fs::remove(bad / "snapshot.json");
             fs::create_symlink(root / "devices" / "good" / "snapshot.json", bad / "snapshot.json");
         },
         "snapshot.json", "a symbolic link, which is not followed"},
        {"a telemetry copy that is a folder", [&] { write_file(bad / "telemetry.db" / "x", "x"); },
         "telemetry.db", "not a regular file"},
        {"a snapshot that is a FIFO",
         [&] {
             fs::remove(bad / "snapshot.json");
             ASSERT_EQ(::mkfifo((bad / "snapshot.json").c_str(), 0600), 0);
         },
         "snapshot.json", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "hub");
        fs::remove_all(into);
        for (const std::string device : {"bad", "good"}) {
            write_file(root / "devices" / device / "snapshot.json", R"({"format": 1})");
            write_file(root / "devices" / device / "tracklist.csv", "folder\n");
            write_file(into / device / "old.bin", "junk");
            write_file(into / device / "photos" / "b.jpg", "junk");
        }
        c.make();
        const std::vector<std::string> names = {"bad", "good"};
        const auto refused = hub.pull_devices(names, into);
        ASSERT_TRUE(refused) << refused.error().message();
        std::vector<std::string> want_good = {"snapshot.json", "tracklist.csv"};
        const auto files = [&](const std::string& device) {
            std::vector<std::string> out;
            for (const auto& entry : fs::directory_iterator(into / device)) {
                EXPECT_TRUE(entry.is_regular_file()) << entry.path();
                out.push_back(entry.path().filename().string());
            }
            std::ranges::sort(out);
            return out;
        };
        EXPECT_EQ(files("good"), want_good);
        if (c.why.empty()) {
            EXPECT_TRUE(refused->empty());
            EXPECT_EQ(files("bad"), want_good);
            continue;
        }
        ASSERT_EQ(refused->size(), 1U);
        EXPECT_EQ(refused->front().name, "bad");
        EXPECT_EQ(refused->front().why.message(), (bad / c.file).string() + ": " + c.why);
        EXPECT_FALSE(fs::exists(into / "bad"));
    }
}

// The hub's files change between the listing and their transfer, each file
// of a device coming by a transfer of its own: a file grown within its
// limit comes and is refused as changed; one grown past its own limit, by
// a hole or by data past it, is stopped where rsync writes it here, at its
// limit, and refused as past it. Either way the device is left out with
// nothing of it kept, and the device after it is pulled.
TEST(HubPull, LeavesOutADeviceWhoseFilesChangedOrGrewPastTheirLimitWhileItWasPulled) {
    const TempDir dir;
    const fs::path root = dir / "hub";
    const Hub hub{LocalHub{root}};
    const fs::path bad = root / "devices" / "bad";
    const std::uint64_t limit = tracklist_max_bytes;
    const std::string tracks = (bad / "tracklist.csv").string();
    struct Case {
        std::string name;
        std::string faults; ///< the hub's shell calls: 1 the listing, then one per file
        std::string grow;   ///< run on the hub before that call
        std::string why;    ///< the start of the refusal, after the hub path of bad's folder
        std::string why_end = {};
    };
    const Case cases[] = {
        {"the snapshot, grown within its limit", "sh:run@2",
         fmt::format("printf ' ' >> {}", (bad / "snapshot.json").string()),
         ": it changed on the hub while it was pulled"},
        {"the track list, made one byte past its limit by a hole", "sh:run@3",
         fmt::format("truncate -s {} {}", limit + 1, tracks),
         fmt::format("/tracklist.csv: it grew past its limit of {} bytes while it was pulled "
                     "(rsync: [receiver] write failed on \"",
                     limit),
         "File too large (27))"},
        {"the track list, data written past its limit", "sh:run@3",
         fmt::format("truncate -s {} {} && printf 'x' >> {}", limit, tracks, tracks),
         fmt::format("/tracklist.csv: it grew past its limit of {} bytes while it was pulled "
                     "(rsync: [receiver] write failed on \"",
                     limit),
         "File too large (27))"},
    };
    const test::Shims shims(dir / "shims");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(dir / "remote");
        for (const std::string device : {"bad", "good"}) {
            write_file(root / "devices" / device / "snapshot.json", R"({"format": 1})");
            write_file(root / "devices" / device / "tracklist.csv", "folder\n");
        }
        shims.reset(c.name);
        std::expected<std::vector<PullRefusal>, SyncError> refused;
        {
            const ShimsOnPath on_path(shims, {.tag = c.name, .faults = c.faults, .command = c.grow},
                                      dir.path());
            refused = hub.pull_devices(std::vector<std::string>{"bad", "good"}, dir / "remote");
        }
        ASSERT_TRUE(refused) << refused.error().message();
        ASSERT_EQ(refused->size(), 1U);
        EXPECT_EQ(refused->front().name, "bad");
        const std::string why = refused->front().why.message();
        EXPECT_TRUE(why.starts_with(bad.string() + c.why) && why.ends_with(c.why_end)) << why;
        EXPECT_FALSE(fs::exists(dir / "remote" / "bad"));
        EXPECT_EQ(read_file(dir / "remote" / "good" / "tracklist.csv"), "folder\n");
        // A transfer of each file: bad's two, good's two, after the
        // listing.
        const auto calls = shims.calls(c.name, "rsync");
        ASSERT_EQ(calls.size(), 4U);
        EXPECT_TRUE(std::ranges::find(calls[0], "--include=/snapshot.json") != calls[0].end());
        EXPECT_TRUE(std::ranges::find(calls[0], "--sparse") != calls[0].end());
    }
}

// The disk each pulled file takes, in bytes.
std::uint64_t disk_bytes(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// A pulled file costs its data here, not its length; a device whose file
// does not fit is left out, named with the room it needs, and the transfer
// goes on for the devices after it.
TEST(HubPull, PullsEachFileAtTheCostOfItsDataAndLeavesOutOnlyADeviceThatDoesNotFit) {
    const TempDir dir;
    const fs::path root = dir / "hub";
    const fs::path into = dir / "remote";
    const ::tavelark::test::SmallDisk disk(into, 6 * 1024 * 1024);
    if (!disk.ready()) {
        GTEST_SKIP() << "this test cannot mount a small file system here";
    }
    const Hub hub{LocalHub{root}};
    const fs::path devices = root / "devices";
    for (const std::string device : {"aaa", "big", "good"}) {
        write_file(devices / device / "snapshot.json", R"({"format": 1})");
        write_file(devices / device / "tracklist.csv", "folder\n");
    }
    // 256 MiB long, 5 bytes of data: only holes preserved let it in.
    write_file(devices / "aaa" / "telemetry.db", "start");
    fs::resize_file(devices / "aaa" / "telemetry.db", 256 * 1024 * 1024);
    write_file(devices / "big" / "telemetry.db", std::string(8 * 1024 * 1024, 'x'));
    write_file(devices / "good" / "telemetry.db", std::string(1024 * 1024, 'g'));

    const auto refused = hub.pull_devices(std::vector<std::string>{"aaa", "big", "good"}, into);
    ASSERT_TRUE(refused) << refused.error().message();
    ASSERT_EQ(refused->size(), 1U);
    EXPECT_EQ(refused->front().name, "big");
    const std::string why = refused->front().why.message();
    EXPECT_TRUE(why.starts_with((devices / "big" / "telemetry.db").string() +
                                ": no room to pull it here: it needs 8388608 bytes of disk "
                                "(rsync: "))
        << why;
    EXPECT_TRUE(why.ends_with("No space left on device (28))")) << why;
    EXPECT_FALSE(fs::exists(into / "big"));
    for (const std::string device : {"aaa", "good"}) {
        SCOPED_TRACE(device);
        for (const std::string file : {"snapshot.json", "tracklist.csv", "telemetry.db"}) {
            EXPECT_EQ(fs::file_size(into / device / file), fs::file_size(devices / device / file))
                << file;
        }
    }
    EXPECT_EQ(read_file(into / "good" / "telemetry.db"), std::string(1024 * 1024, 'g'));
    EXPECT_LT(disk_bytes(into / "aaa" / "telemetry.db"), 1024 * 1024);
}

// A process id that no process has any more: a child's, once reaped.
std::int64_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A device refused before is known by what the hub's listing said of its
// published files: listed alike, it is left out again with the reason
// remembered and nothing of it is transferred; any published file written
// again, added or removed makes it a new device to pull.
TEST(HubPull, ADeviceRefusedBeforeIsNotPulledAgainWhileTheHubListsItsFilesAlike) {
    const TempDir dir;
    const fs::path root = dir / "hub";
    const fs::path into = dir / "remote";
    const Hub hub{LocalHub{root}};
    const fs::path bad = root / "devices" / "bad";
    const std::vector<std::string> names{"bad"};
    // Written again as the hub's writes do: a new file renamed into place.
    const auto rewrite = [&](const std::string& file) {
        const std::string bytes = read_file(bad / file);
        write_file(bad / ".new", bytes);
        fs::rename(bad / ".new", bad / file);
    };
    struct Case {
        std::string name;
        std::function<void()> change;
        bool pulled;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, false},
        {"junk beside the published files", [&] { write_file(bad / "junk.bin", "x"); }, false},
        {"the telemetry copy written again with the same bytes", [&] { rewrite("telemetry.db"); },
         true},
        {"the snapshot written again with the same bytes", [&] { rewrite("snapshot.json"); }, true},
        {"a track list published", [&] { write_file(bad / "tracklist.csv", "folder\n"); }, true},
        {"the telemetry copy removed", [&] { fs::remove(bad / "telemetry.db"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(into);
        write_file(bad / "snapshot.json", "{}");
        write_file(bad / "telemetry.db", "no header here");
        PullMemo memo;
        const auto first = hub.pull_devices(names, into, &memo);
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_TRUE(first->empty());
        ASSERT_TRUE(memo.listed.contains("bad"));
        const std::string listed = memo.listed.at("bad");
        memo.listed.clear();
        memo.refused.emplace(
            "bad", PullMemo::Refused{.listed = listed, .why = SyncError::file("bad", "refused")});
        fs::remove_all(into);
        c.change();
        const auto again = hub.pull_devices(names, into, &memo);
        ASSERT_TRUE(again) << again.error().message();
        if (c.pulled) {
            EXPECT_TRUE(again->empty());
            EXPECT_TRUE(fs::exists(into / "bad" / "snapshot.json"));
            ASSERT_TRUE(memo.listed.contains("bad"));
            EXPECT_NE(memo.listed.at("bad"), listed);
        } else {
            ASSERT_EQ(again->size(), 1U);
            EXPECT_TRUE(again->front().remembered);
            EXPECT_EQ(again->front().why.message(), "bad: refused");
            EXPECT_FALSE(fs::exists(into / "bad"));
            EXPECT_FALSE(memo.listed.contains("bad"));
        }
    }
}

TEST_F(HubLock, BreaksAtOnceItsOwnLockOfADeadProcessOnThisHostOrOneWithoutAnOwnerLine) {
    constexpr std::int64_t t = 1'700'000'000'000;
    const std::int64_t live = ::getpid();
    const std::int64_t dead = dead_pid();
    ASSERT_TRUE(core::process_is_gone(dead));
    struct Case {
        std::string name;
        std::optional<std::string> line; ///< none: `lock/` without an owner line
        std::int64_t age_ms;             ///< of the stamp, or of the folder without a line
        bool taken;
    };
    const auto line = [&](std::string_view device, std::string_view host, std::int64_t pid,
                          std::int64_t age_ms) {
        return fmt::format("{} {} {} {}", device, t - age_ms, host, pid);
    };
    const Case cases[] = {
        {"this device and host, a dead process", line("dev", "this-host", dead, 5), 5, true},
        {"this device and host, a live process", line("dev", "this-host", live, 5), 5, false},
        {"this device and host, a live process, over thirty minutes",
         line("dev", "this-host", live, 1'800'001), 1'800'001, true},
        // Host names repeat: another device's process may live on its own
        // machine of the same name.
        {"another device on a host of the same name, a dead process",
         line("other", "this-host", dead, 5), 5, false},
        {"another host, a dead process", line("dev", "other-host", dead, 5), 5, false},
        {"another host, over thirty minutes", line("other", "other-host", dead, 1'800'001),
         1'800'001, true},
        {"this host, no process id", "dev " + std::to_string(t - 5) + " this-host", 5, false},
        {"this host, a process id that is no number", line("dev", "this-host", dead, 5) + "x", 5,
         false},
        {"no owner line, two minutes old", std::nullopt, 120'000, true},
        {"no owner line, just made", std::nullopt, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root / "lock");
        if (c.line) {
            write_file(root / "lock" / "owner", *c.line + "\n");
        }
        fs::last_write_time(root / "lock",
                            fs::file_time_type::clock::now() - std::chrono::milliseconds(c.age_ms));
        notices.str("");
        const auto lock = take_lock(
            hub, "dev", live, [] { return t; }, notices, "this-host");
        if (c.taken) {
            ASSERT_TRUE(lock) << lock.error().message();
            EXPECT_EQ(owner(), fmt::format("dev {} this-host {}\n", t, live));
            EXPECT_EQ(notices.str(),
                      "sync: breaking a stale lock (" + c.line.value_or("no owner line") + ")\n");
        } else {
            EXPECT_FALSE(lock);
            EXPECT_EQ(notices.str(), "");
            EXPECT_TRUE(fs::exists(root / "lock"));
            if (c.line) {
                EXPECT_EQ(owner(), *c.line + "\n");
            }
        }
    }
}

// A break of a lock whose holder is this device on this host with a
// process that no longer exists removes, with the lock, the `.breaking` its
// run left (marked "<device>-<pid>-<hex ms>"), and no other: another
// process's or another device's, one unmarked, or one beside other entries
// still holds every sync off, until it turns stale.
TEST_F(HubLock, BreaksAtOnceWithItsLockTheBreakingThatItsOwnStoppedSyncLeft) {
    const ShortTurnWait short_wait;
    constexpr std::int64_t t = 1'700'000'000'000;
    const std::int64_t live = ::getpid();
    const std::int64_t dead = dead_pid();
    ASSERT_TRUE(core::process_is_gone(dead));
    const std::string gone_line = fmt::format("dev {} this-host {}", t - 5, dead);
    const std::string own_mark = fmt::format("dev-{}-18bcfe56800", dead);
    // Filled in with when the `.breaking` in the way turns stale.
    const std::string busy = "{in the way}";
    struct Case {
        std::string name;
        std::string line;
        std::vector<std::string> marks; ///< the folders inside `.breaking`
        std::string err;                ///< empty: taken
        std::string notices;
    };
    const std::string breaking_notice = "sync: breaking a stale lock (" + gone_line + ")\n";
    const Case cases[] = {
        {"its run's mark",
         gone_line,
         {own_mark},
         "",
         breaking_notice + "sync: removing the lock/.breaking that the stopped sync left\n"},
        {"another process's mark",
         gone_line,
         {fmt::format("dev-{}-18bcfe56800", live)},
         busy,
         breaking_notice},
        {"no mark", gone_line, {}, busy, breaking_notice},
        {"its run's mark beside another",
         gone_line,
         {own_mark, "other-1-1"},
         busy,
         breaking_notice},
        {"the mark of a device named like the run",
         gone_line,
         {fmt::format("dev-{}-7-18bcfe56800", dead)},
         busy,
         breaking_notice},
        {"a mark whose time is no hexadecimal number",
         gone_line,
         {fmt::format("dev-{}-18BCFE56800", dead)},
         busy,
         breaking_notice},
        {"another device's lock on this host, with its run's mark",
         fmt::format("other {} this-host {}", t - 5, dead),
         {fmt::format("other-{}-1", dead)},
         fmt::format("another sync holds the hub (other {} this-host {}); it becomes stale at "
                     "2023-11-14T22:43:19Z",
                     t - 5, dead),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        write_file(root / "lock" / "owner", c.line + "\n");
        fs::create_directories(root / "lock" / ".breaking");
        for (const std::string& mark : c.marks) {
            fs::create_directories(root / "lock" / ".breaking" / mark);
        }
        notices.str("");
        {
            const auto lock = take_lock(
                hub, "dev", live, [] { return t; }, notices, "this-host");
            EXPECT_EQ(notices.str(), c.notices);
            if (c.err.empty()) {
                ASSERT_TRUE(lock) << lock.error().message();
                EXPECT_EQ(owner(), fmt::format("dev {} this-host {}\n", t, live));
                EXPECT_FALSE(fs::exists(root / "lock" / ".breaking"));
                continue;
            }
            ASSERT_FALSE(lock);
            EXPECT_EQ(lock.error().message(),
                      c.err == busy ? breaking_in_the_way(root, gone_line) : c.err);
        }
        EXPECT_EQ(owner(), c.line + "\n");
        for (const std::string& mark : c.marks) {
            EXPECT_TRUE(fs::is_directory(root / "lock" / ".breaking" / mark)) << mark;
        }
        EXPECT_EQ(leftovers(), "lock ");
    }
}

TEST(DataFolderLock, ASecondHolderWaitsItsTimeThenGivesUp) {
    TempDir dir;
    const core::MonotonicClock clock = ::tavelark::test::steady_clock();
    const core::Sleep sleep = ::tavelark::test::thread_sleep();
    auto first = lock_data_folder(dir / "data", std::chrono::milliseconds(0), clock, sleep, 1);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(fs::is_empty(dir / "data"));

    const auto started = std::chrono::steady_clock::now();
    const auto second =
        lock_data_folder(dir / "data", std::chrono::milliseconds(300), clock, sleep, 1);
    ASSERT_FALSE(second);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(second.error().kind, SyncError::Kind::DataFolderBusy);
    EXPECT_EQ(second.error().message(),
              "the data folder is busy (another tavelark-cli is writing it)");

    std::optional<core::DataFolderLock> released(std::move(*first));
    released.reset();
    EXPECT_TRUE(lock_data_folder(dir / "data", std::chrono::milliseconds(0), clock, sleep, 1));
}

// The wait is measured on the clock it is handed and spent in the pauses it
// is handed: a clock that only the pauses move gives up exactly at the
// deadline, or takes the folder at the first attempt after its holder lets
// go.
TEST(DataFolderLock, WaitsOnTheClockItIsHanded) {
    struct Case {
        std::string name;
        std::chrono::milliseconds wait;
        std::optional<std::size_t> released_after; // pauses; none: held throughout
        bool taken;
        std::size_t pauses;
    };
    const std::vector<Case> cases = {
        {"no wait", std::chrono::milliseconds(0), std::nullopt, false, 0},
        {"held throughout", std::chrono::milliseconds(300), std::nullopt, false, 3},
        {"a deadline between two attempts", std::chrono::milliseconds(250), std::nullopt, false, 3},
        {"released during the wait", std::chrono::milliseconds(10'000), 2, true, 2},
        {"released at the last pause", std::chrono::milliseconds(300), 3, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const core::MonotonicClock real = ::tavelark::test::steady_clock();
        auto first = lock_data_folder(dir / "data", std::chrono::milliseconds(0), real,
                                      ::tavelark::test::thread_sleep(), 1);
        ASSERT_TRUE(first) << first.error().message();
        std::optional<core::DataFolderLock> held(std::move(*first));

        std::chrono::nanoseconds now{5'000'000'000};
        std::vector<std::chrono::nanoseconds> pauses;
        const core::MonotonicClock clock = [&] { return now; };
        const core::Sleep sleep = [&](std::chrono::nanoseconds how_long) {
            pauses.push_back(how_long);
            now += how_long;
            if (c.released_after == pauses.size()) {
                held.reset();
            }
        };
        const auto second = lock_data_folder(dir / "data", c.wait, clock, sleep, 1);
        EXPECT_EQ(second.has_value(), c.taken);
        if (!second) {
            EXPECT_EQ(second.error().kind, SyncError::Kind::DataFolderBusy);
        }
        EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(c.pauses, data_folder_retry));
    }
}

} // namespace
} // namespace tavelark::sync
