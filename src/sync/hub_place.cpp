#include "sync/hub_place.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace tavelark::sync {

namespace {

namespace fs = std::filesystem;

SyncError refused(std::string_view text, std::string folder, std::string why) {
    SyncError error =
        SyncError::about(SyncError::Kind::HubInStore, std::string(text), std::move(why));
    error.name = std::move(folder);
    return error;
}

} // namespace

std::expected<void, SyncError> check_hub_place(const Hub& hub, std::string_view text,
                                               const fs::path& data, const core::DataStores& stores,
                                               const ml::Registry& registry) {
    const auto* local = std::get_if<LocalHub>(&hub.place);
    if (local == nullptr) {
        return {};
    }
    // The hub's root as the user named it, made if it is not there: every
    // folder in it is judged where it is, or where it would be made. The
    // data folder is there already: this sync holds it.
    const fs::path held = core::where_written(data);
    const fs::path& root = local->path;
    if (const auto store = stores.written_by(root)) {
        return std::unexpected(refused(text, {}, fmt::format("is {}", core::words(*store))));
    }
    std::vector<std::string> folders = {"devices", "lock", "models"};
    for (const ml::ModelSpec* spec : registry.all()) {
        folders.push_back("models/" + spec->name);
    }
    for (const std::string& folder : folders) {
        const fs::path path = root / folder;
        if (const auto store = stores.written_by(path)) {
            return std::unexpected(
                refused(text, folder, fmt::format("is {}", core::words(*store))));
        }
        const fs::path landing = core::where_written(path);
        if (core::writes_inside(held, landing)) {
            return std::unexpected(refused(
                text, folder,
                core::writes_file(held, landing) ? "is the data folder" : "holds the data folder"));
        }
    }
    return {};
}

} // namespace tavelark::sync
