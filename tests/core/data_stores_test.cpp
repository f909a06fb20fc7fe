// Which store of a data folder a path names: the cases the commands' own
// tests do not reach (no data folder, a store named to be opened, a path
// whose links loop, names alike that are not stores, a path through folders
// not made yet).

#include "core/data_stores.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Each row asks `written_by` which store a write to the path would touch, with nullopt for none.
// The paths go in unresolved, so the rows with links and `..` show that the answer follows where
// the write lands and what it makes on the way, not the spelling.
TEST(DataStores, TellsEachStoreFromNamesAlike) {
    TempDir dir;
    const fs::path data = dir / "data";
    test::write_file(data / "players.json", "{}");
    test::write_file(data / "telemetry.db", "db");
    fs::create_symlink("loop", dir / "loop");
    fs::create_directories(data / "models");
    // The link stands outside the data folder but leads to `models`, so a path that never mentions
    // `data` can still reach a store.
    fs::create_directory_symlink(data / "models", dir / "models link");
    const DataStores stores = DataStores::of(data);
    struct Case {
        std::string name;
        fs::path output;
        // The store the caller named to be opened. It exempts that store's own file and no more:
        // with Telemetry here, `telemetry.db` gives nullopt while `telemetry.db-journal` still
        // gives Telemetry.
        std::optional<DataStore> allowed;
        std::optional<DataStore> want;
    };
    // For `data/sync/new/../../x` the end of the path is `data/x`, which belongs to no store, yet
    // the answer is SyncState: making `new` on the way already writes inside `sync`. A check of
    // the final path alone would miss it.
    const std::vector<Case> cases = {
        {"the roster", data / "players.json", std::nullopt, DataStore::Roster},
        {"a name alike in another folder", dir / "players.json", std::nullopt, std::nullopt},
        {"a name alike in the folder", data / "players.json.bak", std::nullopt, std::nullopt},
        {"a copy's name without its seconds", data / "history.pre-roster..jsonl", std::nullopt,
         std::nullopt},
        {"a copy's name", data / "history.pre-roster.12.jsonl", std::nullopt,
         DataStore::HistoryCopy},
        {"the telemetry store", data / "telemetry.db", std::nullopt, DataStore::Telemetry},
        {"the telemetry store, named to be opened", data / "telemetry.db", DataStore::Telemetry,
         std::nullopt},
        {"its journal, though the store is named to be opened", data / "telemetry.db-journal",
         DataStore::Telemetry, DataStore::Telemetry},
        {"the default import index", data / "songs" / "imported" / "imported-hashes.json",
         std::nullopt, DataStore::ImportIndex},
        {"deep inside the sync state, not there yet", data / "sync" / "a" / "b.json", std::nullopt,
         DataStore::SyncState},
        {"a path whose links loop", dir / "loop", std::nullopt, std::nullopt},
        {"the record of the folder's holder, absent", data / ".tavelark-cli.holder", std::nullopt,
         DataStore::HolderRecord},
        // Made folder by folder, "new" is there before ".." is taken.
        {"back out of a folder not made yet onto a store", data / "new" / ".." / "players.json",
         std::nullopt, DataStore::Roster},
        {"back out of a folder not made yet into a store",
         data / "a" / "b" / ".." / ".." / "models", std::nullopt, DataStore::ModelStore},
        {"back out of a folder not made yet onto a link to a store",
         dir / "new" / ".." / "models link" / "x", std::nullopt, DataStore::ModelStore},
        {"a folder made inside a store on the way out", data / "sync" / "new" / ".." / ".." / "x",
         std::nullopt, DataStore::SyncState},
        {"back out of a folder not made yet, beside the stores", data / "new" / ".." / "x",
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stores.written_by(c.output, c.allowed), c.want);
    }
    // Without a data folder there are no stores, so even the path that was the roster above gives
    // nullopt.
    EXPECT_EQ(DataStores::of(std::nullopt).written_by(data / "players.json"), std::nullopt);
}

} // namespace
} // namespace tavelark::core
