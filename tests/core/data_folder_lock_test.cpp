#include "core/data_folder_lock.hpp"

#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

using test::TempDir;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock that only the pauses move, so a wait of any length costs nothing.
struct FakeTime {
    nanoseconds now{1'000'000'000};
    nanoseconds slept{0};
    MonotonicClock clock() {
        return [this] { return now; };
    }
    Sleep sleep() {
        return [this](nanoseconds how_long) {
            now += how_long;
            slept += how_long;
        };
    }
};

// A holder keeps every other holder of the same folder out, within one
// process too, for the whole wait; the data folder and any other folder say
// so in their own words; gone, it lets the next one in.
TEST(FolderLock, KeepsASecondHolderOutForTheWholeWaitThenLetsItIn) {
    TempDir dir;
    fs::create_directory(dir / "song");
    struct Case {
        std::string name;
        fs::path folder;
        bool data_folder;
        FolderLockError::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the data folder", dir / "data", true, FolderLockError::Kind::DataFolderBusy,
         "the data folder is busy (another tavelark-cli is writing it)"},
        {"a song folder", dir / "song", false, FolderLockError::Kind::Busy,
         fmt::format("`{}` is busy (another tavelark-cli is writing it)", (dir / "song").string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTime time;
        // The error of a second attempt; none when it took the folder.
        const auto take = [&](milliseconds wait) -> std::optional<FolderLockError> {
            if (c.data_folder) {
                auto held = lock_data_folder(c.folder, wait, time.clock(), time.sleep(), 1);
                return held ? std::nullopt : std::optional(held.error());
            }
            auto held = lock_folder(c.folder, wait, time.clock(), time.sleep());
            return held ? std::nullopt : std::optional(held.error());
        };
        std::optional<FolderLock> first;
        {
            fs::create_directories(c.folder);
            auto held = lock_folder(c.folder, milliseconds(0), time.clock(), time.sleep());
            ASSERT_TRUE(held) << held.error().message();
            first.emplace(std::move(*held));
        }
        const auto refused = take(command_folder_wait);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->kind, c.kind);
        EXPECT_EQ(refused->message(), c.message);
        EXPECT_GE(time.slept, nanoseconds(command_folder_wait));
        EXPECT_LT(time.slept, nanoseconds(command_folder_wait + 2 * folder_lock_retry));
        first.reset();
        EXPECT_EQ(take(milliseconds(0)), std::nullopt);
    }
}

TEST(FolderLock, MakesAMissingDataFolderButNoOtherFolder) {
    TempDir dir;
    FakeTime time;
    const auto missing = lock_folder(dir / "gone", milliseconds(0), time.clock(), time.sleep());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, FolderLockError::Kind::File);
    EXPECT_EQ(missing.error().path, dir / "gone");
    EXPECT_FALSE(fs::exists(dir / "gone"));

    const auto made =
        lock_data_folder(dir / "a" / "data", milliseconds(0), time.clock(), time.sleep(), 1);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->folder(), dir / "a" / "data");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "data"));
    EXPECT_TRUE(fs::is_empty(dir / "a" / "data"));
}

} // namespace
} // namespace tavelark::core
