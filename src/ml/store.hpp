#pragma once

// The model store: one folder per installed model under a root, holding
// the model's file and, while a download runs or after one failed to take
// its final name, its ".part" file. Nothing else in the store has a meaning.

#include "ml/error.hpp"
#include "ml/https.hpp"
#include "ml/registry.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavelark::ml {

/// The largest model file hashed, in bytes (16 GiB): far past any model the
/// registry pins (a few hundred megabytes).
inline constexpr std::uint64_t model_size_limit = 16ULL * 1024 * 1024 * 1024;

/// The state of one registered model in the store.
struct ModelStatus {
    enum class Kind : std::uint8_t {
        Missing,   ///< no regular file at the model's path
        Installed, ///< the file's SHA-256 is the registered one
        Damaged,   ///< the file is there but is not what the registry pins
    };
    Kind kind = Kind::Missing;
    /// Damaged: "unreadable: {os error}", or the digest found.
    std::string damage;

    friend bool operator==(const ModelStatus&, const ModelStatus&) = default;
};

/// How far a download has come.
struct Progress {
    /// Bytes received and written so far.
    std::uint64_t done = 0;
    /// The registered size.
    std::uint64_t total = 0;

    friend bool operator==(const Progress&, const Progress&) = default;
};

/// A model store. Every answer comes from the disk at the moment of the
/// call; the store keeps nothing in memory.
struct ModelStore {
    std::filesystem::path root;

    /// The store `<data_dir>/models` of the game's data folder; none without
    /// one. Neither creates nor checks the folder. The process's entry
    /// locates the game's store once, and the sync the store of the data
    /// folder it is told to sync; everything else is handed the store.
    [[nodiscard]] static std::optional<ModelStore>
    default_location(const std::optional<std::filesystem::path>& data_dir);

    /// `<root>/<name>/<file>`.
    [[nodiscard]] std::filesystem::path model_path(const ModelSpec& spec) const;

    /// Reads and hashes the whole file (symbolic links followed). Never
    /// fails: a path that is absent, not a regular file or whose metadata
    /// cannot be read is `Missing`; a file that cannot be read is `Damaged`
    /// "unreadable: …".
    [[nodiscard]] ModelStatus status(const ModelSpec& spec) const;

    /// The model's path when it is installed and intact. Errors:
    /// `NotInstalled` when missing; `HashMismatch` (registered digest, the
    /// damage as found) when damaged.
    [[nodiscard]] std::expected<std::filesystem::path, MlError> verify(const ModelSpec& spec) const;

    /// Downloads the model from `spec.url` through `https` into
    /// "<file>.part" beside its path, checks its size and digest and renames
    /// it into place; returns the model's path. Reports `progress` once with
    /// (0, size) when the response body begins and after every piece; stops
    /// with `Cancelled` when `cancel` is set, checked after the first report,
    /// before every piece and after the body has ended. Does not look at the
    /// current state first. Errors: `Io` with the model's folder when it
    /// cannot be made; `Download` (the client's description, or
    /// "{url}: status code {n}"); `Io` with the ".part" path when it cannot
    /// be created or written; `TooLarge` at the first piece past `size`;
    /// `DownloadMismatch` when the size or digest differ; `Cancelled`. On each of
    /// those the ".part" file is removed. `Io` with the model's path when the
    /// final rename fails, and the ".part" file then stays.
    [[nodiscard]] std::expected<std::filesystem::path, MlError>
    install(const ModelSpec& spec, const HttpsOptions& https,
            const std::function<void(Progress)>& progress, const std::atomic<bool>& cancel) const;

    /// Deletes `<root>/<name>` with everything in it; nothing to do when it
    /// does not exist. Errors: `Io` with the folder.
    [[nodiscard]] std::expected<void, MlError> remove(const ModelSpec& spec) const;
};

/// The store `store` when there is one. Errors: `NoStore`.
[[nodiscard]] std::expected<ModelStore, MlError>
require_store(const std::optional<ModelStore>& store);

/// The download's temporary path for `target`: its extension followed by
/// ".part" ("model.onnx" → "model.onnx.part"; "model" → "model..part").
[[nodiscard]] std::filesystem::path part_path(const std::filesystem::path& target);

} // namespace tavelark::ml
