#pragma once

// The models step of the sync: the registered models travel between this
// device's model store and the hub's `models/` folder, and only as files
// whose bytes are the registered ones.
//
// A hub and another device are outside sources: a file is believed only
// once this side has hashed it. Hashing on the hub would need this program
// there, so a candidate from the hub is first pulled into a private folder
// of the store (at most its registered size), hashed there and only then
// renamed into place. What this side sends has been hashed before it goes,
// and rsync's own checksums on both ends, in a dry run that only reads the
// hub, decide whether the hub's copy differs from it: a damaged copy there
// is replaced (written by the shell that entered its folder,
// `Hub::write_in`), an intact one is never copied again. A download's ".part" file, and anything
// else in either folder that is not a registered model's file, stays where it is.

#include "ml/registry.hpp"
#include "ml/store.hpp"
#include "sync/error.hpp"
#include "sync/hub.hpp"

#include <expected>

namespace tavelark::sync {

/// The folder of the store where candidates from the hub are pulled and
/// checked; made afresh by each carry (0700) and removed after it.
inline constexpr const char* models_incoming = ".sync-incoming";

/// Carries the models of `registry` both ways between `store` and the hub:
/// each model intact in the store goes to the hub unless the hub's copy is
/// the same file; each model missing or damaged in the store is taken from
/// the hub when the hub's copy, of its registered size, hashes to its
/// registered digest. A damaged hub copy never reaches the store; a model
/// intact in the store is never replaced. Errors: `File` with the store's
/// root or the incoming folder when they cannot be made, or with a model's
/// path when a checked copy cannot be moved into place; as `Hub::shell` and
/// `rsync`.
[[nodiscard]] std::expected<void, SyncError>
carry_models(const Hub& hub, const ml::ModelStore& store, const ml::Registry& registry);

} // namespace tavelark::sync
