#include "sync/models.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "sync/files.hpp"
#include "sync/hub_script.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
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

// The hub folder of a model.
std::string hub_folder(const ml::ModelSpec& spec) {
    return "models/" + spec.name;
}

// Whether rsync's itemized dry run `listed` sends the file `name`: a line
// "<f… name" or ">f… name" (a file whose data goes). A line of another
// kind changes no data: the time of a copy whose checksum agrees, say.
bool itemizes_send(std::string_view listed, std::string_view name) {
    for (const std::string_view line : core::split_lines(listed)) {
        if (line.size() > 12 && (line[0] == '<' || line[0] == '>') && line[1] == 'f' &&
            line.substr(12) == name) {
            return true;
        }
    }
    return false;
}

// This device's intact models to the hub, each into its folder there,
// entered without a link (sync/hub.hpp). rsync compares whole-file
// checksums, computed by rsync on each end, in a dry run that only reads
// the hub: the hub's copy is rewritten, by `Hub::write_in`, only when it
// differs from one that hashed right here. A dry run misled by a link
// swapped in can only send a copy once more, or not this time; the write
// itself goes into the folder it entered.
std::expected<void, SyncError> send(const Hub& hub, const ml::ModelStore& store,
                                    const std::vector<const ml::ModelSpec*>& intact) {
    for (const ml::ModelSpec* spec : intact) {
        const fs::path source = store.model_path(*spec);
        const std::vector<std::string> args = {"--dry-run", "--checksum", "--itemize-changes",
                                               absolute_rsync_path(source), hub.entered_path()};
        auto compared = hub.rsync_in(hub_folder(*spec), true, args);
        if (!compared) {
            return Failure(std::move(compared.error()));
        }
        // Made when missing: the folder is there.
        if (!*compared) {
            continue;
        }
        if (!(*compared)->succeeded()) {
            return Failure(rsync_failure(args, **compared));
        }
        if (!itemizes_send((*compared)->out, source.filename().string())) {
            continue;
        }
        auto sent = hub.write_in(hub_folder(*spec), true, spec->file, source);
        if (!sent) {
            return Failure(std::move(sent.error()));
        }
    }
    return {};
}

// The hub's copies of the models this device lacks, into `incoming`, each
// moved into the store only once it hashes right. A copy of another size
// than the registered one is not transferred at all, nor a link, and no
// folder is entered through a link (a model's file is a file).
std::expected<void, SyncError> fetch(const Hub& hub, const ml::ModelStore& store,
                                     const std::vector<const ml::ModelSpec*>& wanted,
                                     const fs::path& incoming) {
    const fs::path staged_root = incoming / "models";
    for (const ml::ModelSpec* spec : wanted) {
        const fs::path staged_folder = staged_root / spec->name;
        if (auto made = core::make_directories(staged_folder); !made) {
            return Failure(file_error(staged_folder, made.error()));
        }
        auto fetched = hub.transfer_in(
            hub_folder(*spec), false,
            {"--ignore-missing-args", "--min-size=" + std::to_string(spec->size),
             "--max-size=" + std::to_string(spec->size), hub.entered_path(spec->file),
             absolute_rsync_path(staged_folder) + "/"});
        if (!fetched) {
            return Failure(std::move(fetched.error()));
        }
        const fs::path staged = staged_folder / spec->file;
        if (!*fetched || !holds_model(staged, *spec)) {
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
    // Made when missing, and never entered through a link; the wanted
    // models it has an entry for (a link too: the fetch refuses it), one a
    // line, so that a model the hub lacks costs no transfer.
    std::vector<std::string> names;
    for (const ml::ModelSpec* spec : wanted) {
        names.emplace_back(spec->name);
    }
    const std::string present = hub_call("hub_present", {}, names);
    const auto folder = hub.shell_in("models", present, true);
    if (!folder) {
        return Failure(folder.error());
    }
    const std::string listed = folder->value_or("");
    const std::vector<std::string_view> on_hub = core::split_lines(listed);
    std::erase_if(wanted, [&](const ml::ModelSpec* spec) {
        return std::ranges::find(on_hub, std::string_view(spec->name)) == on_hub.end();
    });
    const fs::path incoming = store.root / models_incoming;
    if (auto made = fresh_private_folder(incoming); !made) {
        return made;
    }
    std::expected<void, SyncError> carried;
    if (!intact.empty()) {
        carried = send(hub, store, intact);
    }
    if (carried && !wanted.empty()) {
        carried = fetch(hub, store, wanted, incoming);
    }
    std::error_code ignored;
    fs::remove_all(incoming, ignored);
    return carried;
}

} // namespace tavelark::sync
