#pragma once

// The one failure of the model store, the download and the inference
// runtime.

#include "core/os_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavelark::ml {

/// What went wrong with a model: a kind, the case's data and one message.
struct MlError {
    enum class Kind : std::uint8_t {
        Io,               ///< path, os: "{path}: {os}"
        NotInstalled,     ///< name: "model `{name}` is not installed"
        HashMismatch,     ///< name, expected, found: "model `{name}` on disk does not match its
                          ///< registered hash (expected {expected}, found {found})"
        DownloadMismatch, ///< name, expected, found: "download of `{name}` does not match its
                          ///< registered hash (expected {expected}, found {found}); nothing
                          ///< was kept"
        Download,         ///< name, detail: "cannot download `{name}`: {detail}"
        TooLarge,         ///< name, size: "download of `{name}` exceeded its registered size of
                          ///< {size} bytes"
        Cancelled,        ///< name: "download of `{name}` cancelled"
        Load,             ///< name, detail: "model `{name}` cannot be loaded: {detail}"
        Run,              ///< name, detail: "model `{name}` failed to run: {detail}"
        NoStore,          ///< "no config directory on this platform; models cannot be stored"
    };
    Kind kind = Kind::Io;
    /// The model's registered name (every kind but `Io` and `NoStore`).
    std::string name;
    std::filesystem::path path; ///< Io
    core::OsError os;           ///< Io
    std::string expected;       ///< both mismatches: the registered digest
    std::string found;          ///< both mismatches: the digest found, or why none was
    std::string detail;         ///< Download, Load, Run: the called part's description
    std::uint64_t size = 0;     ///< TooLarge: the registered size in bytes

    [[nodiscard]] static MlError io(std::filesystem::path path, core::OsError os);
    [[nodiscard]] static MlError named(Kind kind, std::string name);
    [[nodiscard]] static MlError hash_mismatch(std::string name, std::string expected,
                                               std::string found);
    /// A download whose bytes are not the registered ones, and so were not
    /// kept.
    [[nodiscard]] static MlError download_mismatch(std::string name, std::string expected,
                                                   std::string found);
    [[nodiscard]] static MlError download(std::string name, std::string detail);
    [[nodiscard]] static MlError too_large(std::string name, std::uint64_t size);
    /// There is no model store: the program found no data folder to keep one in.
    [[nodiscard]] static MlError no_store();

    [[nodiscard]] std::string message() const;
};

} // namespace tavelark::ml
