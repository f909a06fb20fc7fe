/*
 * Works out where the telemetry lives from an optional data folder and opens the store a command
 * asked for, an explicit path winning over the default.
 */
#include "telemetry/location.hpp"

#include "core/data_stores.hpp"

#include <utility>

namespace tavelark::telemetry {

std::optional<std::filesystem::path>
default_store_path(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) {
        return std::nullopt;
    }
    return core::telemetry_store_path(*data_dir);
}

std::optional<std::filesystem::path>
default_jsonl_dir(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) {
        return std::nullopt;
    }
    return core::session_log_folder(*data_dir);
}

std::string StoreChoiceError::message() const {
    switch (kind) {
    // Leaves the switch for the shared text at the end.
    case Kind::NoDataDir:
        break;
    case Kind::Store:
        return store.message();
    }
    return "no data directory on this platform; pass --store";
}

std::expected<OpenStore, StoreChoiceError>
open_store(const std::optional<chart::CheckedOutput>& store,
           const std::optional<std::filesystem::path>& data_dir, Access access,
           std::string_view doing) {
    auto path = store ? std::optional(store->path()) : default_store_path(data_dir);
    if (!path) {
        // A default-built error already has the kind `NoDataDir`.
        return std::unexpected(StoreChoiceError{});
    }
    // `doing` matters to a writer only; a reader's open takes neither it nor a migration mode.
    auto opened = access == Access::Read
                      ? Store::open_to_read(*path)
                      : Store::open(*path, Origin::Own, Migrate::WithWork, doing);
    if (!opened) {
        return std::unexpected(
            StoreChoiceError{.kind = StoreChoiceError::Kind::Store, .store = opened.error()});
    }
    // The path is moved out only now, after the open has finished using it.
    return OpenStore{std::move(*opened), std::move(*path)};
}

} // namespace tavelark::telemetry
