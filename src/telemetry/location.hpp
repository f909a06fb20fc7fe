#pragma once

// Where the game keeps its telemetry inside its data folder, and the store
// a command opens when it is given a path or none.

#include "chart/output_guard.hpp"
#include "telemetry/error.hpp"
#include "telemetry/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavelark::telemetry {

/// The game's telemetry database, `<data folder>/telemetry.db`; none without
/// a data folder. Looks at nothing on disk.
[[nodiscard]] std::optional<std::filesystem::path>
default_store_path(const std::optional<std::filesystem::path>& data_dir);

/// The game's folder of older per-session logs, `<data folder>/telemetry`;
/// none without a data folder. Looks at nothing on disk.
[[nodiscard]] std::optional<std::filesystem::path>
default_jsonl_dir(const std::optional<std::filesystem::path>& data_dir);

/// Why the store a command names could not be opened.
struct StoreChoiceError {
    enum class Kind : std::uint8_t {
        NoDataDir, ///< "no data directory on this platform; pass --store"
        Store,     ///< the store's own text (`Error::message`)
    };
    /// Why no store was opened.
    Kind kind = Kind::NoDataDir;
    /// The store's failure, for `Store`.
    Error store{};

    /// The text to print, as above.
    [[nodiscard]] std::string message() const;
};

/// An open store and the path it was opened at.
struct OpenStore {
    /// The store, open; for `Access::Write` not yet migrated, its journal as
    /// it was.
    Store store;
    /// Where it was opened: the path given, else the game's store.
    std::filesystem::path path;
};

/// What a command does with its store.
enum class Access : std::uint8_t {
    /// `Store::open` with `Migrate::WithWork`: created when missing; the
    /// command migrates it with its work (`Store::write_whole`)
    Write,
    Read, ///< `Store::open_to_read`: nothing created, written or migrated
};

/// Opens the store at `store` (a path the output guard let through), else
/// at `default_store_path(data_dir)`, for `access` (to write, to do
/// `doing`: `Store::open`). Errors: `NoDataDir` when there is neither, else
/// `Store` with the store's error.
[[nodiscard]] std::expected<OpenStore, StoreChoiceError>
open_store(const std::optional<chart::CheckedOutput>& store,
           const std::optional<std::filesystem::path>& data_dir, Access access,
           std::string_view doing = "write");

} // namespace tavelark::telemetry
