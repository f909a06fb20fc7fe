/*
 * Builds the errors of the model code and words them for the user. The factories fill a fresh
 * value with a kind and the fields its text needs, some by starting from another factory's result,
 * and leave the rest at their defaults. `message()` picks the wording by `kind` alone, so a field
 * left unset shows up as a blank or a zero.
 */
#include "ml/error.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <utility>

namespace tavelark::ml {

MlError MlError::io(std::filesystem::path path, core::OsError os) {
    MlError error;
    error.kind = Kind::Io;
    error.path = std::move(path);
    error.os = std::move(os);
    return error;
}

// Completes `NotInstalled` and `Cancelled`; for `Load` or `Run` the caller must add `detail`
// itself, or the text ends at the colon.
MlError MlError::named(Kind kind, std::string name) {
    MlError error;
    error.kind = kind;
    error.name = std::move(name);
    return error;
}

MlError MlError::hash_mismatch(std::string name, std::string expected, std::string found) {
    MlError error = named(Kind::HashMismatch, std::move(name));
    error.expected = std::move(expected);
    error.found = std::move(found);
    return error;
}

MlError MlError::download_mismatch(std::string name, std::string expected, std::string found) {
    MlError error = hash_mismatch(std::move(name), std::move(expected), std::move(found));
    // Must follow the call above, which sets `HashMismatch`; the three strings serve both
    // wordings.
    error.kind = Kind::DownloadMismatch;
    return error;
}

MlError MlError::download(std::string name, std::string detail) {
    MlError error = named(Kind::Download, std::move(name));
    error.detail = std::move(detail);
    return error;
}

MlError MlError::too_large(std::string name, std::uint64_t size) {
    MlError error = named(Kind::TooLarge, std::move(name));
    error.size = size;
    return error;
}

MlError MlError::no_store() {
    MlError error;
    // A fresh error has kind `Io`, so this must be set or the text would show an empty path.
    error.kind = Kind::NoStore;
    return error;
}

std::string MlError::message() const {
    switch (kind) {
    case Kind::Io:
        return fmt::format("{}: {}", core::display(path), os.message());
    case Kind::NotInstalled:
        return fmt::format("model `{}` is not installed", name);
    case Kind::HashMismatch:
        return fmt::format(
            "model `{}` on disk does not match its registered hash (expected {}, found {})", name,
            expected, found);
    case Kind::DownloadMismatch:
        return fmt::format("download of `{}` does not match its registered hash (expected {}, "
                           "found {}); nothing was kept",
                           name, expected, found);
    case Kind::Download:
        return fmt::format("cannot download `{}`: {}", name, detail);
    case Kind::TooLarge:
        return fmt::format("download of `{}` exceeded its registered size of {} bytes", name, size);
    case Kind::Cancelled:
        return fmt::format("download of `{}` cancelled", name);
    case Kind::Load:
        return fmt::format("model `{}` cannot be loaded: {}", name, detail);
    case Kind::Run:
        return fmt::format("model `{}` failed to run: {}", name, detail);
    case Kind::NoStore:
        return "no config directory on this platform; models cannot be stored";
    }
    // Reached only when `kind` holds no listed enumerator; without a `default` label, compilers
    // can warn of a new kind that has no text.
    return {};
}

} // namespace tavelark::ml
