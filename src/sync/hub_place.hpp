#pragma once

// Where a local hub may lie. The hub's folders are written, emptied and
// removed by the sync and by every other device's sync: a hub laid over
// the data folder's stores would have them overwrite the sync state, the
// model store or the session logs, and a hub folder that holds the data
// folder would have a lock broken or a device's entry mirrored over it.
// A remote hub is another machine's folder: nothing here is judged.

#include "core/data_stores.hpp"
#include "ml/registry.hpp"
#include "sync/error.hpp"
#include "sync/hub.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace tavelark::sync {

/// Refuses a local hub, typed as `text`, that would write a store of the
/// data folder `data`: its root, or a folder the sync makes in it
/// (`devices`, `lock`, `models` and each model's folder of `registry`
/// there), that is one of `stores` or lies inside one, judged by identity
/// as every output is (`core::DataStores::written_by`: links, "..", a
/// store that is a link, folders not made yet at the path they would be
/// made at); or one of those folders that is the data folder or holds it.
/// The root itself may hold the data folder: the sync writes only those
/// folders in it. Nothing is made or written.
/// Errors: `HubInStore` with `text`, the folder inside the hub (empty for
/// the root) and why, in the words of `core::words` ("is inside the sync
/// state of the data folder", "is the data folder", "holds the data
/// folder").
[[nodiscard]] std::expected<void, SyncError> check_hub_place(const Hub& hub, std::string_view text,
                                                             const std::filesystem::path& data,
                                                             const core::DataStores& stores,
                                                             const ml::Registry& registry);

} // namespace tavelark::sync
