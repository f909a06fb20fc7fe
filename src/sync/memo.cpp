/*
 * Reads and writes three kinds of JSON memo in the sync folder (of a merge, a publish and a
 * refusal) and computes the SHA-256 digests that describe files and folders. `digest_files` turns
 * a list of inputs into digests, which the merge and publish memos store next to their other
 * values. The writers start from `stamped` and end in `write_value`; the readers begin with
 * `read_stamped`, which refuses a memo of another format or program version. A memo that is
 * absent, damaged or foreign reads as nullopt, without saying which. Nothing is kept in memory
 * between calls.
 */
#include "sync/memo.hpp"

#include "core/data_stores.hpp"
#include "core/json.hpp"
#include "core/os_error.hpp"
#include "core/replace.hpp"
#include "core/sha256.hpp"
#include "core/version.hpp"
#include "sync/files.hpp"
#include "sync/intent.hpp"
#include "sync/value.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace tavelark::sync::memo {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// The memo hashes whole stores, the telemetry database among them, which
// grows with years of play: a tebibyte is far past any of them.
constexpr std::uint64_t hashed_size_limit = 1ULL << 40;

// Compared for equality on reading, with no conversion of older forms: a new number makes the
// memos already on disk read as absent.
constexpr std::uint64_t memo_format = 1;

// A memo is a few lines per store and per report line: anything larger was
// not written by a sync.
constexpr std::uint64_t memo_max_bytes = 1024 * 1024;

// The kind is set by hand because `digests_of` and `texts_of` refuse a value that is not an array,
// and an empty list must still read back as a list.
json::Value array_value() {
    json::Value array;
    array.kind = json::Value::Kind::Array;
    return array;
}

// Each file becomes a pair, its path and its hash, with null for a file that was absent: `["/d/a",
// null]`. The order of the list is kept.
json::Value digests_value(const Digests& digests) {
    json::Value out = array_value();
    for (const FileDigest& file : digests) {
        json::Value pair = array_value();
        pair.array.push_back(text_value(file.path));
        pair.array.push_back(file.sha256 ? text_value(*file.sha256) : json::Value{});
        out.array.push_back(std::move(pair));
    }
    return out;
}

// The inverse of `digests_value`, all or nothing: one malformed pair refuses the whole list, so a
// damaged memo never passes for a shorter one. An empty array is valid and gives an empty list.
std::optional<Digests> digests_of(const json::Value* value) {
    if (value == nullptr || value->kind != json::Value::Kind::Array) {
        return std::nullopt;
    }
    Digests out;
    for (const json::Value& pair : value->array) {
        if (pair.kind != json::Value::Kind::Array || pair.array.size() != 2) {
            return std::nullopt;
        }
        const auto path = as_text(pair.array[0]);
        if (!path) {
            return std::nullopt;
        }
        FileDigest file{.path = std::string(*path), .sha256 = std::nullopt};
        // Null is the one value that stands for an absent file; a number or an array here is
        // damage and refuses the list.
        if (pair.array[1].kind != json::Value::Kind::Null) {
            const auto sha = as_text(pair.array[1]);
            if (!sha) {
                return std::nullopt;
            }
            file.sha256 = std::string(*sha);
        }
        out.push_back(std::move(file));
    }
    return out;
}

// Like `digests_of`, gives up on the first element that is not text instead of skipping it.
std::optional<std::vector<std::string>> texts_of(const json::Value* value) {
    if (value == nullptr || value->kind != json::Value::Kind::Array) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const json::Value& element : value->array) {
        const auto text = as_text(element);
        if (!text) {
            return std::nullopt;
        }
        out.emplace_back(*text);
    }
    return out;
}

// A missing member and one that is not text give the same nullopt. The text is copied, so the
// result outlives the parsed document.
std::optional<std::string> text_of(const json::Value& value, std::string_view name) {
    const json::Value* found = member(value, name);
    if (found == nullptr) {
        return std::nullopt;
    }
    const auto text = as_text(*found);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Writes the two members `read_stamped` insists on; a memo built without them would be refused at
// its next read.
json::Value stamped() {
    json::Value value = object_value();
    set_member(value, "format", count_value(memo_format));
    set_member(value, "program", text_value(core::version));
    return value;
}

// The memo's document when it is a regular file of this format, written by
// this build of the program: another build may merge otherwise.
std::optional<json::Value> read_stamped(const fs::path& file) {
    // `lstat` does not follow a link, so a link in the memo's place is refused, as is a folder or
    // a FIFO, before anything is opened.
    struct stat entry {};
    if (::lstat(file.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) {
        return std::nullopt;
    }
    auto value = read_json_file(file, memo_max_bytes);
    if (!value || value->kind != json::Value::Kind::Object) {
        return std::nullopt;
    }
    const json::Value* format = member(*value, "format");
    if (format == nullptr || as_count(*format) != memo_format ||
        text_of(*value, "program") != core::version) {
        return std::nullopt;
    }
    return value;
}

// The text goes to the temporary path first and then takes the memo's place, so the old memo is
// not rewritten piece by piece.
std::expected<void, SyncError> write_value(const fs::path& file, const json::Value& value) {
    const fs::path temp = temporary_path(file);
    auto written =
        core::replace_through(file, temp, pretty(value), true, core::FailedRename::RemoveTemporary);
    if (!written) {
        // A write that failed half-way leaves its temporary file; only a
        // file of our own making is removed.
        if (written.error().kind != core::OsError::Kind::Link &&
            written.error().kind != core::OsError::Kind::NotRegular) {
            ::unlink(temp.c_str());
        }
        return std::unexpected(SyncError::file(written.error().path, written.error().message()));
    }
    return {};
}

// The entries below `folder` (relative to `root`) as digest lines, each
// name with its length in front so that no name can pass for two.
bool add_folder(const fs::path& root, const fs::path& rel, std::vector<std::string>& lines) {
    // The first call passes an empty `rel` and lists `root` itself. The lines carry paths relative
    // to `root`, so the same tree in two places gives the same lines.
    std::error_code error;
    fs::directory_iterator entries(rel.empty() ? root : root / rel, error);
    if (error) {
        return false;
    }
    // A directory is listed in no particular order; without the sort, an unchanged folder could
    // give different digests.
    std::vector<fs::path> names;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) {
            return false;
        }
        names.push_back(entries->path().filename());
    }
    std::sort(names.begin(), names.end());
    for (const fs::path& name : names) {
        const fs::path relative = rel.empty() ? name : rel / name;
        // The status is that of the entry itself, not of a link's target, so a linked folder is
        // never entered and cannot lead the walk out of `root` or round in a loop.
        const fs::file_status status = fs::symlink_status(root / relative, error);
        if (error) {
            return false;
        }
        const std::string& text = relative.native();
        if (fs::is_directory(status)) {
            // A folder gets its own line ahead of its contents, so an added empty folder changes
            // the digest too. A folder `a` holding `b` gives `folder 1:a`, then `file 3:a/b` and
            // the hash.
            lines.push_back(fmt::format("folder {}:{}", text.size(), text));
            if (!add_folder(root, relative, lines)) {
                return false;
            }
        } else if (fs::is_regular_file(status)) {
            const auto sha = core::sha256_file(root / relative, hashed_size_limit);
            if (!sha) {
                return false;
            }
            lines.push_back(fmt::format("file {}:{} {}", text.size(), text, *sha));
        } else {
            // A link, FIFO or socket refuses the whole tree: leaving it out would give a digest
            // that hides it.
            return false;
        }
    }
    return true;
}

} // namespace

// The suffixes are those of SQLite's write-ahead log and rollback journal. Changes may sit in the
// log before they reach the store, so the store's bytes alone do not show its whole state.
std::vector<Input> telemetry_files(const fs::path& data) {
    const fs::path store = core::telemetry_store_path(data);
    return {{.path = store, .is_companion = false},
            {.path = store.native() + "-wal", .is_companion = true},
            {.path = store.native() + "-journal", .is_companion = true}};
}

// Seven stores, then the three telemetry files, always in this order, so the lists of two runs
// line up entry by entry.
std::vector<Input> merge_inputs(const fs::path& data, const fs::path& settings_path) {
    const intent::Paths paths = intent::store_paths(data, settings_path);
    std::vector<Input> out;
    for (const fs::path& store : {paths.players, paths.history, paths.scores, paths.achievements,
                                  paths.ratings, paths.settings, paths.index}) {
        out.push_back({.path = store, .is_companion = false});
    }
    for (Input& file : telemetry_files(data)) {
        out.push_back(std::move(file));
    }
    return out;
}

// Gives one entry for each input, in order, absent files included. An entry without a hash means
// "not there"; nullopt for the whole list means "cannot tell".
std::optional<Digests> digest_files(const std::vector<Input>& files) {
    Digests out;
    for (const Input& file : files) {
        struct stat entry {};
        if (::stat(file.path.c_str(), &entry) != 0) {
            // These two errors prove there is no such file. Another one, such as a denied
            // permission, leaves that open, so no list is given. `stat` follows links: a dangling
            // one counts as absent.
            if (errno != ENOENT && errno != ENOTDIR) {
                return std::nullopt;
            }
            out.push_back({.path = file.path.string(), .sha256 = std::nullopt});
            continue;
        }
        // An empty companion counts as absent, so one that merely appears or goes leaves the
        // digests equal. An empty main store is still hashed.
        if (file.is_companion && S_ISREG(entry.st_mode) && entry.st_size == 0) {
            out.push_back({.path = file.path.string(), .sha256 = std::nullopt});
            continue;
        }
        auto sha = core::sha256_file(file.path, hashed_size_limit);
        if (!sha) {
            return std::nullopt;
        }
        out.push_back({.path = file.path.string(), .sha256 = std::move(*sha)});
    }
    return out;
}

// Hashes the lines of `add_folder`, each ended by a newline. An empty folder has no lines and
// still gets a digest; nullopt is kept for a tree that was refused.
std::optional<std::string> folder_digest(const fs::path& folder) {
    std::vector<std::string> lines;
    if (!add_folder(folder, {}, lines)) {
        return std::nullopt;
    }
    core::Hashing hashing;
    for (const std::string& line : lines) {
        hashing.update(line);
        hashing.update(std::string_view("\n"));
    }
    return hashing.finish();
}

// `device` becomes the file name as it stands, so it must be a single path component: `deck` gives
// `merged/deck.json`.
fs::path merge_memo_path(const fs::path& data, std::string_view device) {
    return core::sync_folder(data) / "merged" / (std::string(device) + ".json");
}

std::optional<MergeMemo> read_merge_memo(const fs::path& file) {
    const auto value = read_stamped(file);
    if (!value) {
        return std::nullopt;
    }
    auto pulled = text_of(*value, "pulled");
    auto local = digests_of(member(*value, "local"));
    auto lines = texts_of(member(*value, "lines"));
    if (!pulled || !local || !lines) {
        return std::nullopt;
    }
    return MergeMemo{
        .pulled = std::move(*pulled), .local = std::move(*local), .lines = std::move(*lines)};
}

// The member names must match those in `read_merge_memo`, which refuses a memo that lacks one.
std::expected<void, SyncError> write_merge_memo(const fs::path& file, const MergeMemo& memo) {
    json::Value value = stamped();
    set_member(value, "pulled", text_value(memo.pulled));
    set_member(value, "local", digests_value(memo.local));
    json::Value lines = array_value();
    for (const std::string& line : memo.lines) {
        lines.array.push_back(text_value(line));
    }
    set_member(value, "lines", std::move(lines));
    return write_value(file, value);
}

// One file for the whole data folder, not one per device: the hub and device are stored inside it,
// and a publish to another hub replaces the memo of the last.
fs::path publish_memo_path(const fs::path& data) {
    return core::sync_folder(data) / "published.json";
}

std::optional<PublishMemo> read_publish_memo(const fs::path& file) {
    const auto value = read_stamped(file);
    if (!value) {
        return std::nullopt;
    }
    auto hub = text_of(*value, "hub");
    auto device = text_of(*value, "device");
    auto telemetry = digests_of(member(*value, "telemetry"));
    const json::Value* size = member(*value, "size");
    const json::Value* mtime = member(*value, "mtime_s");
    // Guards the pointer before reading through it. The check below tests presence, not value, so
    // a size of 0 is accepted.
    const auto size_count = size != nullptr ? as_count(*size) : std::nullopt;
    const auto mtime_count = mtime != nullptr ? as_count(*mtime) : std::nullopt;
    if (!hub || !device || !telemetry || !size_count || !mtime_count) {
        return std::nullopt;
    }
    return PublishMemo{.hub = std::move(*hub),
                       .device = std::move(*device),
                       .telemetry = std::move(*telemetry),
                       .size = *size_count,
                       .mtime_s = *mtime_count};
}

std::expected<void, SyncError> write_publish_memo(const fs::path& file, const PublishMemo& memo) {
    json::Value value = stamped();
    set_member(value, "hub", text_value(memo.hub));
    set_member(value, "device", text_value(memo.device));
    set_member(value, "telemetry", digests_value(memo.telemetry));
    set_member(value, "size", count_value(memo.size));
    set_member(value, "mtime_s", count_value(memo.mtime_s));
    return write_value(file, value);
}

// Kept in a folder of its own, since the file name is built from the device just as in
// `merge_memo_path` and would otherwise collide with it.
fs::path refusal_memo_path(const fs::path& data, std::string_view device) {
    return core::sync_folder(data) / "refused" / (std::string(device) + ".json");
}

std::optional<RefusalMemo> read_refusal_memo(const fs::path& file) {
    const auto value = read_stamped(file);
    if (!value) {
        return std::nullopt;
    }
    auto hub = text_of(*value, "hub");
    auto listed = text_of(*value, "listed");
    auto why = text_of(*value, "why");
    if (!hub || !listed || !why) {
        return std::nullopt;
    }
    return RefusalMemo{
        .hub = std::move(*hub), .listed = std::move(*listed), .why = std::move(*why)};
}

std::expected<void, SyncError> write_refusal_memo(const fs::path& file, const RefusalMemo& memo) {
    json::Value value = stamped();
    set_member(value, "hub", text_value(memo.hub));
    set_member(value, "listed", text_value(memo.listed));
    set_member(value, "why", text_value(memo.why));
    return write_value(file, value);
}

// Removes regular files only; a link or folder at either path stays. A file already gone is no
// error, and a failed removal is not reported to the caller.
void remove_memo(const fs::path& file) {
    // With the temporary file a stopped write may have left.
    for (const fs::path& path : {file, temporary_path(file)}) {
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
            ::unlink(path.c_str());
        }
    }
}

} // namespace tavelark::sync::memo
