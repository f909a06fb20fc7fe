/*
 * Pins the default telemetry paths: inside a given data folder the database is `telemetry.db` and
 * the JSONL folder is `telemetry`, and without a data folder neither function returns a path.
 */
#include "telemetry/location.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace tavelark::telemetry {
namespace {

namespace fs = std::filesystem;

TEST(TelemetryDefaults, LieInTheDataFolderWhetherOrNotThere) {
    std::optional<fs::path> data_dir;
    EXPECT_EQ(default_store_path(data_dir), std::nullopt);
    EXPECT_EQ(default_jsonl_dir(data_dir), std::nullopt);
    // The test does not create this folder.
    data_dir = fs::path("/Users/ann/Library/Application Support/tavelark");
    EXPECT_EQ(default_store_path(data_dir),
              fs::path("/Users/ann/Library/Application Support/tavelark/telemetry.db"));
    EXPECT_EQ(default_jsonl_dir(data_dir),
              fs::path("/Users/ann/Library/Application Support/tavelark/telemetry"));
}

} // namespace
} // namespace tavelark::telemetry
