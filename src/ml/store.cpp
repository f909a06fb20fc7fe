/*
 * Keeps model files on disk under one root and lets a file through only when its digest matches
 * the registry. The model's path is built from the record, hashed to find its state, and handed
 * out by verification only when intact. A download is written to a ".part" file and hashed piece
 * by piece as it arrives, then renamed to the final name once size and digest agree, so a partial
 * file does not appear under the model's own name.
 */
#include "ml/store.hpp"

#include "core/data_stores.hpp"
#include "core/file_descriptor.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "core/replace.hpp"
#include "core/sha256.hpp"

#include <fmt/format.h>

#include <string_view>
#include <system_error>
#include <utility>

namespace tavelark::ml {

namespace fs = std::filesystem;

std::optional<ModelStore> ModelStore::default_location(const std::optional<fs::path>& data_dir) {
    if (!data_dir) {
        return std::nullopt;
    }
    return ModelStore{core::model_store_folder(*data_dir)};
}

std::expected<ModelStore, MlError> require_store(const std::optional<ModelStore>& store) {
    if (!store) {
        return std::unexpected(MlError::no_store());
    }
    return *store;
}

fs::path ModelStore::model_path(const ModelSpec& spec) const {
    return root / spec.name / spec.file;
}

// Keeping the target's folder puts both names in one directory, so the final step of a download is
// a plain rename.
fs::path part_path(const fs::path& target) {
    // The old extension without its dot, then ".part", after a dot of its
    // own: "model.onnx" gives "model.onnx.part", "model" gives "model..part".
    std::string extension = target.extension().native();
    if (!extension.empty()) {
        extension.erase(0, 1);
    }
    return target.parent_path() / (target.stem().native() + "." + extension + ".part");
}

ModelStatus ModelStore::status(const ModelSpec& spec) const {
    const fs::path path = model_path(spec);
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec)) || ec) {
        return {ModelStatus::Kind::Missing, {}};
    }
    // A file that yields no digest, for whatever reason, counts as damaged rather than missing,
    // with the reason in place of the digest.
    const auto digest = core::sha256_file(path, model_size_limit);
    if (!digest) {
        return {ModelStatus::Kind::Damaged, "unreadable: " + digest.error().message()};
    }
    // A plain text comparison, so the registered digest must be in the same lower-case hexadecimal
    // form as the computed one.
    if (*digest == spec.sha256) {
        return {ModelStatus::Kind::Installed, {}};
    }
    return {ModelStatus::Kind::Damaged, *digest};
}

std::expected<fs::path, MlError> ModelStore::verify(const ModelSpec& spec) const {
    ModelStatus state = status(spec);
    switch (state.kind) {
    case ModelStatus::Kind::Installed:
        return model_path(spec);
    case ModelStatus::Kind::Missing:
        return std::unexpected(MlError::named(MlError::Kind::NotInstalled, spec.name));
    case ModelStatus::Kind::Damaged:
        break;
    }
    // The damage text stands where the found digest goes, so for an unreadable file the mismatch
    // error carries "unreadable: ..." there.
    return std::unexpected(MlError::hash_mismatch(spec.name, spec.sha256, std::move(state.damage)));
}

std::expected<fs::path, MlError> ModelStore::install(const ModelSpec& spec,
                                                     const HttpsOptions& https,
                                                     const std::function<void(Progress)>& progress,
                                                     const std::atomic<bool>& cancel) const {
    const fs::path folder = root / spec.name;
    if (auto made = core::make_directories(folder); !made) {
        return std::unexpected(MlError::io(folder, made.error()));
    }
    const fs::path target = folder / spec.file;
    const fs::path part = part_path(target);

    // The callbacks below share these variables by reference. `failure` carries the reason for a
    // stop out of them, because a callback can only return `Flow::Stop`; each path that stops sets
    // it first.
    core::FileDescriptor file;
    core::Hashing hashing;
    std::uint64_t received = 0;
    std::optional<MlError> failure;
    const auto is_cancelled = [&] {
        // Relaxed order is enough: only the flag itself is read, and no other data depends on
        // having seen it.
        if (cancel.load(std::memory_order_relaxed)) {
            failure = MlError::named(MlError::Kind::Cancelled, spec.name);
            return true;
        }
        return false;
    };
    const BodyReceiver receiver{
        .begin =
            [&] {
                // An interrupted run takes its ".part" with it.
                auto opened = core::create_temporary(part, target);
                if (!opened) {
                    failure = MlError::io(part, opened.error());
                    return Flow::Stop;
                }
                file = std::move(*opened);
                progress(Progress{0, spec.size});
                // The first body byte may be long in coming: a cancel set
                // before the start or at this report stops here.
                if (is_cancelled()) {
                    return Flow::Stop;
                }
                return Flow::Go;
            },
        .piece =
            [&](std::span<const char> piece) {
                if (is_cancelled()) {
                    return Flow::Stop;
                }
                // Counted before the write, so the limit is tested first. With a registered size
                // of 100 and 90 bytes received, a piece of 10 passes and a piece of 11 stops the
                // download.
                received += piece.size();
                // The piece that goes past the registered size is the end:
                // neither hashed nor written.
                if (received > spec.size) {
                    failure = MlError::too_large(spec.name, spec.size);
                    return Flow::Stop;
                }
                hashing.update(piece);
                if (auto written = file.write_all(std::string_view(piece.data(), piece.size()));
                    !written) {
                    failure = MlError::io(part, written.error());
                    return Flow::Stop;
                }
                // Reported after the write, so `done` counts only bytes already handed to the
                // file.
                progress(Progress{received, spec.size});
                return Flow::Go;
            },
    };
    // Gives up the download: the descriptor is let go before its file is removed. Every error
    // after the request starts goes through here, except that of the final rename.
    const auto fail = [&](MlError error) -> std::expected<fs::path, MlError> {
        file.reset();
        core::remove_leftover(part, core::Leftover::File);
        return std::unexpected(std::move(error));
    };

    if (auto got = https_get(spec.url, https, receiver); !got) {
        // A reason recorded by the callbacks comes before the client's own error, which would
        // otherwise hide a cancel, a full disk or an oversized body behind a general download
        // error.
        if (failure) {
            return fail(std::move(*failure));
        }
        return fail(MlError::download(spec.name, std::move(got.error().message)));
    }
    // The last piece's report may have set the flag: libcurl calls nothing
    // after the body has ended.
    if (is_cancelled()) {
        return fail(std::move(*failure));
    }
    // Closed before the rename, so an error that shows only on closing still stops the file from
    // taking its final name.
    if (auto closed = file.close(); !closed) {
        return fail(MlError::io(part, closed.error()));
    }
    // Finished before the size test, because the size error quotes the digest too: a body cut
    // short at 40 of 100 bytes reads "{digest} (40 of 100 bytes)". Longer bodies are already
    // stopped by the receiver.
    std::string digest = hashing.finish();
    if (received != spec.size) {
        return fail(MlError::download_mismatch(
            spec.name, spec.sha256,
            fmt::format("{} ({} of {} bytes)", digest, received, spec.size)));
    }
    if (digest != spec.sha256) {
        return fail(MlError::download_mismatch(spec.name, spec.sha256, std::move(digest)));
    }
    // A failed rename keeps the checked ".part" file where it is, whole.
    auto renamed = core::rename_over(part, target);
    // Called whether or not the rename worked and before its result is looked at: the ".part" file
    // is either gone under that name or meant to stay, so it must no longer be treated as a
    // leftover to delete.
    core::forget_leftover(part);
    if (!renamed) {
        return std::unexpected(MlError::io(target, renamed.error()));
    }
    return target;
}

std::expected<void, MlError> ModelStore::remove(const ModelSpec& spec) const {
    const fs::path folder = root / spec.name;
    std::error_code ec;
    // A folder that does not exist counts as success, so removing a model twice gives no error.
    if (const auto found = fs::status(folder, ec); ec || !fs::exists(found)) {
        return {};
    }
    fs::remove_all(folder, ec);
    if (ec) {
        return std::unexpected(MlError::io(folder, core::OsError::from_errno(ec.value(), folder)));
    }
    return {};
}

} // namespace tavelark::ml
