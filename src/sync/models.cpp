#include "sync/models.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "sync/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tavelark::sync {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<SyncError>;

SyncError file_error(const fs::path& path, const core::OsError& error) {
    return SyncError::file(path, error.message());
}

// A fresh folder for this carry only: what a killed carry left there is
// nobody's, and a link in its place is removed, never followed.
std::expected<void, SyncError> fresh_private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) {
        return Failure(file_error(folder, core::OsError::from_errno(ec.value(), folder)));
    }
    if (::mkdir(folder.c_str(), 0700) != 0) {
        return Failure(file_error(folder, core::OsError::from_errno(errno, folder)));
    }
    return {};
}

// The models' files relative to a models folder, one a line, as rsync's
// `--files-from` reads them.
std::string file_list(const std::vector<const ml::ModelSpec*>& specs) {
    std::string list;
    for (const ml::ModelSpec* spec : specs) {
        list += spec->name + "/" + spec->file + "\n";
    }
    return list;
}

// Whether the regular file (no link) at `path` holds exactly the model's
// registered bytes; a file past the registered size is not read through.
bool holds_model(const fs::path& path, const ml::ModelSpec& spec) {
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
        static_cast<std::uint64_t>(seen.st_size) != spec.size) {
        return false;
    }
    const auto digest = core::sha256_file(path, spec.size);
    return digest && *digest == spec.sha256;
}

// This device's intact models to the hub. rsync compares whole-file
// checksums, computed by rsync on each end: the hub's copy is rewritten
// only when it differs from one that hashed right here.
std::expected<void, SyncError> send(const Hub& hub, const ml::ModelStore& store,
                                    const std::vector<const ml::ModelSpec*>& intact,
                                    const fs::path& incoming) {
    const fs::path list_file = incoming / "sending";
    if (auto written = write_atomic(list_file, file_list(intact)); !written) {
        return written;
    }
    return rsync({"--checksum", "--no-recursive", "--files-from=" + local_rsync_path(list_file),
                  local_rsync_path(store.root) + "/", hub.rsync_path("models") + "/"});
}

// The hub's copies of the models this device lacks, into `incoming`, each
// moved into the store only once it hashes right. A copy outside the
// registered sizes is not transferred at all, and no folder is entered
// (a model's file is a file).
std::expected<void, SyncError> fetch(const Hub& hub, const ml::ModelStore& store,
                                     const std::vector<const ml::ModelSpec*>& wanted,
                                     const fs::path& incoming) {
    const fs::path list_file = incoming / "fetching";
    if (auto written = write_atomic(list_file, file_list(wanted)); !written) {
        return written;
    }
    const auto [smallest, largest] =
        std::ranges::minmax(wanted, {}, [](const ml::ModelSpec* spec) { return spec->size; });
    const fs::path staged_root = incoming / "models";
    if (auto made = core::make_directories(staged_root); !made) {
        return Failure(file_error(staged_root, made.error()));
    }
    if (auto fetched = rsync({"--no-recursive", "--ignore-missing-args",
                              "--min-size=" + std::to_string(smallest->size),
                              "--max-size=" + std::to_string(largest->size),
                              "--files-from=" + local_rsync_path(list_file),
                              hub.rsync_path("models") + "/", local_rsync_path(staged_root) + "/"});
        !fetched) {
        return fetched;
    }
    for (const ml::ModelSpec* spec : wanted) {
        const fs::path staged = staged_root / spec->name / spec->file;
        if (!holds_model(staged, *spec)) {
            continue;
        }
        const fs::path target = store.model_path(*spec);
        if (auto made = core::make_directories(target.parent_path()); !made) {
            return Failure(file_error(target.parent_path(), made.error()));
        }
        if (auto moved = core::rename_over(staged, target); !moved) {
            return Failure(file_error(target, moved.error()));
        }
    }
    return {};
}

} // namespace

std::expected<void, SyncError> carry_models(const Hub& hub, const ml::ModelStore& store,
                                            const ml::Registry& registry) {
    if (auto made = core::make_directories(store.root); !made) {
        return Failure(file_error(store.root, made.error()));
    }
    std::vector<const ml::ModelSpec*> intact;
    std::vector<const ml::ModelSpec*> wanted;
    for (const ml::ModelSpec* spec : registry.all()) {
        const bool is_intact = store.status(*spec).kind == ml::ModelStatus::Kind::Installed;
        (is_intact ? intact : wanted).push_back(spec);
    }
    // `mkdir -p` and every rsync after it would go through a link.
    auto folder = hub.shell("if [ -L models ]; then echo link; else mkdir -p models; fi");
    if (!folder) {
        return Failure(std::move(folder.error()));
    }
    if (core::trim(*folder) == "link") {
        return Failure(SyncError::file(std::filesystem::path(hub.rsync_path("models")),
                                       "a symbolic link, which is not followed"));
    }
    const fs::path incoming = store.root / models_incoming;
    if (auto made = fresh_private_folder(incoming); !made) {
        return made;
    }
    std::expected<void, SyncError> carried;
    if (!intact.empty()) {
        carried = send(hub, store, intact, incoming);
    }
    if (carried && !wanted.empty()) {
        carried = fetch(hub, store, wanted, incoming);
    }
    std::error_code ignored;
    fs::remove_all(incoming, ignored);
    return carried;
}

} // namespace tavelark::sync
