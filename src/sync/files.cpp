/*
 * Converts this device's sync settings to and from JSON and does the file work around them. A JSON
 * value is turned into text by write_json_file and passed to write_atomic, which goes through the
 * name that temporary_path gives. Failures are treated differently: writes report a SyncError,
 * read_json_file folds them into an empty result, and remove_db and walk carry on without a word.
 * No state is kept between calls.
 */
#include "sync/files.hpp"

#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/replace.hpp"
#include "core/sqlite/connection.hpp"
#include "sync/value.hpp"

#include <system_error>
#include <utility>

namespace tavelark::sync {

namespace fs = std::filesystem;

bool read_json(core::json::Reader& reader, Config& config) {
    return reader.record("Config", [&](core::json::Fields& f) {
        f.required("device", config.device);
        f.optional("hub", config.hub);
    });
}

void write_json(core::json::Writer& writer, const Config& config) {
    writer.begin_object();
    writer.field("device", config.device);
    writer.field("hub", config.hub);
    writer.end_object();
}

// Builds the same two members as write_json, so a field added to Config has to go into both, and
// into read_json.
core::json::Value config_value(const Config& config) {
    core::json::Value value = object_value();
    set_member(value, "device", text_value(config.device));
    set_member(value, "hub", config.hub ? text_value(*config.hub) : core::json::Value{});
    return value;
}

std::expected<Config, core::json::ReadError> parse_config(std::string_view text) {
    return core::json::parse<Config>(text);
}

fs::path config_path(const fs::path& data) {
    return core::sync_folder(data) / "device.json";
}

// Targets in one folder that differ only in their extension share one temporary: `a.json` and
// `a.db` both give `a.tmp-sync`, so they must not be written at the same time.
fs::path temporary_path(const fs::path& target) {
    fs::path temp = target;
    temp.replace_extension("tmp-sync");
    return temp;
}

// A caller cannot tell a missing file from an oversized or malformed one, as each gives the same
// empty result.
std::optional<core::json::Value> read_json_file(const fs::path& path, std::uint64_t max_bytes) {
    const auto text = core::read_regular_text(path, max_bytes);
    if (!text) {
        return std::nullopt;
    }
    auto value = core::json::parse<core::json::Value>(*text);
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

std::expected<void, SyncError> write_json_file(const fs::path& path,
                                               const core::json::Value& value) {
    return write_atomic(path, pretty(value));
}

std::expected<void, SyncError> write_atomic(const fs::path& path, std::string_view bytes) {
    auto written = core::replace_through(path, temporary_path(path), bytes, true,
                                         core::FailedRename::KeepTemporary);
    if (!written) {
        return std::unexpected(SyncError::file(written.error().path, written.error().message()));
    }
    return {};
}

void remove_db(const fs::path& path) {
    std::error_code ignored;
    for (const fs::path& file : core::sqlite::database_files(path)) {
        // The error code overload does not throw, so a failure on one file still lets the loop try
        // the rest.
        fs::remove(file, ignored);
    }
}

void walk(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out) {
    const fs::path folder = rel.empty() ? root : root / rel;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        return;
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            return;
        }
        const fs::path name = entries->path().filename();
        // The extension must match the one temporary_path sets, or a temporary left by a failed
        // write would be listed as a real file.
        if (name.native().starts_with('.') || name.extension() == ".tmp-sync") {
            continue;
        }
        const fs::path relative = rel.empty() ? name : rel / name;
        std::error_code status_error;
        // Looks at the entry itself, not at a link's target: a link to a folder is then no
        // directory here, so the recursion cannot loop through it.
        const fs::file_status status = entries->symlink_status(status_error);
        if (status_error) {
            continue;
        }
        if (fs::is_directory(status)) {
            // With `rel` "a" and an entry "b", the call descends with "a/b", so the paths added
            // stay relative to the first root.
            walk(root, relative, out);
        } else if (fs::is_regular_file(status)) {
            out.push_back(relative);
        }
    }
}

fs::path database_path(const fs::path& path) {
    if (path.is_absolute()) {
        return path;
    }
    return fs::path(".") / path;
}

} // namespace tavelark::sync
