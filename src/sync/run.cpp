#include "sync/run.hpp"

#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/history.hpp"
#include "core/interrupt.hpp"
#include "core/library_location.hpp"
#include "core/os_error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "sync/device_files.hpp"
#include "sync/device_merge.hpp"
#include "sync/error.hpp"
#include "sync/files.hpp"
#include "sync/hub_place.hpp"
#include "sync/intent.hpp"
#include "sync/memo.hpp"
#include "sync/models.hpp"
#include "sync/stores.hpp"
#include "sync/telemetry_copy.hpp"
#include "telemetry/merge.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavelark::sync {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<SyncError>;

// How long the lock goes without renewal while this sync pulls and merges:
// a sixth of the time after which it is stale, so that a step several
// times this long still finds it held.
constexpr std::uint64_t renew_after_ms = stale_after_ms / 6;

// The most device folders one pull takes: between two pulls the lock is
// renewed, and their merges go on. Each device comes by a transfer for each
// of its files, up to three: some 100 transfers between two renewals.
constexpr std::size_t pull_batch = 34;

SyncError system_error(const core::OsError& error) {
    return SyncError::because(SyncError::Kind::System, error.message());
}

bool game_is_running() {
    const auto ran = core::run_captured("pgrep", {"-x", "tavelark"});
    return ran && ran->succeeded();
}

// A new device's name: the host name in lower case, every character but
// "a"-"z" and "0"-"9" a "-", then the time in hexadecimal.
std::string new_device_name(std::int64_t now_ms) {
    std::string base;
    if (const auto ran = core::run_captured("hostname", {"-s"})) {
        const std::string text = core::lossy_utf8(ran->out);
        const std::string_view host = core::trim(text);
        for (std::size_t i = 0; i < host.size();) {
            const char32_t c = core::next_code_point(host, i);
            if (c >= U'A' && c <= U'Z') {
                base += static_cast<char>(c - U'A' + U'a');
            } else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
                base += static_cast<char>(c);
            } else {
                base += '-';
            }
        }
    }
    if (base.empty()) {
        base = "device";
    }
    return fmt::format("{}-{:x}", base, now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms));
}

// This device's settings: those of `sync/device.json`, or new ones when the
// file does not exist. Only a missing entry makes a new name: any other
// failure to read it would otherwise rename the device on the hub.
std::expected<Config, SyncError> device_config(const fs::path& file, bool dry_run,
                                               std::int64_t now_ms) {
    const auto text = core::read_regular_text(file, config_size_limit);
    if (text) {
        auto config = parse_config(*text);
        if (!config) {
            return Failure(SyncError::file(file, config.error().message()));
        }
        return std::move(*config);
    }
    struct stat entry {};
    const bool missing = text.error().kind == core::OsError::Kind::NotFound &&
                         ::lstat(file.c_str(), &entry) != 0 && errno == ENOENT;
    if (!missing) {
        return Failure(SyncError::file(file, text.error().message()));
    }
    Config config{.device = new_device_name(now_ms), .hub = std::nullopt};
    if (!is_device_name(config.device)) {
        return config; // refused by the caller, before anything is written
    }
    if (!dry_run) {
        if (auto written = write_json_file(file, config_value(config)); !written) {
            return Failure(std::move(written.error()));
        }
    }
    return config;
}

// The rows of a track list: its records after the header, a line feed
// inside a quoted field not counting.
std::uint64_t track_rows(std::string_view csv) {
    std::uint64_t records = 0;
    bool quoted = false;
    for (const char c : csv) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\n' && !quoted) {
            ++records;
        }
    }
    return records == 0 ? 0 : records - 1;
}

// The report's lines joined for the terminal: a line may carry a hub path,
// a device's folder or another device's player names, so each shows as an
// outside text does.
std::string report_text(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += i == 0 ? "" : "\n";
        text += core::Outside{lines[i]}.shown();
    }
    return text;
}

// The scratch a sync makes in the data folder: the files gathered for the
// hub (`sync/publish/`, with a copy as large as the telemetry store) and
// the working copies of another device's telemetry (`sync/work.db`,
// `sync/work-recoded.db`, each with its journal files). None is of use to a
// later run, and while a sync holds the data folder none is anyone else's:
// what a run killed outright left goes at the start, and the rest at every
// end, an interrupt's included. Made only while the data folder is held.
class Scratch {
public:
    explicit Scratch(const fs::path& data) {
        const fs::path folder = core::sync_folder(data);
        entries_.emplace_back(folder / "publish", core::Leftover::Folder);
        for (const std::string_view db : {"work.db", "work-recoded.db"}) {
            for (const std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
                entries_.emplace_back(folder / fmt::format("{}{}", db, suffix),
                                      core::Leftover::File);
            }
        }
        for (const auto& [path, kind] : entries_) {
            core::remove_leftover(path, kind);
        }
        const auto held = core::hold_leftovers();
        for (const auto& [path, kind] : entries_) {
            core::record_leftover(held, path, kind);
        }
    }
    ~Scratch() {
        for (const auto& [path, kind] : entries_) {
            core::remove_leftover(path, kind);
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch(Scratch&&) = delete;
    Scratch& operator=(Scratch&&) = delete;

private:
    std::vector<std::pair<fs::path, core::Leftover>> entries_;
};

// What the steps of one sync share once this device and its hub are known.
struct Walk {
    const Options& options;
    const Surroundings& around;
    /// The data folder, held from the start to the end of the sync.
    const core::DataFolderLock& data_lock;
    fs::path songs;
    fs::path config_file;
    Config config;
    std::string hub_text;
    Hub hub;
    std::vector<std::string> report;
    /// Held from the lock step on: released at the end of a sync that went
    /// through, else by going out of scope.
    std::optional<Lock> lock;
    /// The other devices left out so far, and this device's telemetry when
    /// it is.
    std::size_t left_out = 0;
    /// This device's telemetry store cannot be written, or failed inside
    /// this sync: it is neither merged into nor published.
    bool telemetry_left_out = false;
    /// This device's telemetry store could not be read when the sync began:
    /// nothing opens it again.
    bool telemetry_unreadable = false;
    /// When the lock was last taken or renewed, by `around.clock`, or
    /// earlier.
    std::int64_t renewed_ms = 0;
    /// The files a device merge reads.
    std::vector<memo::Input> inputs{};
    /// Their digests when the sync began; none in a dry run or when they
    /// could not be taken.
    std::optional<memo::Digests> at_start{};
    /// Their digests as they stand now, when known.
    std::optional<memo::Digests> current{};
    /// Whether a store may have changed since the sync began.
    bool changed = false;
    /// The telemetry store's sessions as the counts listed them when the
    /// sync began; none when it could not be listed.
    std::optional<std::vector<telemetry::merge::Summary>> sessions_at_start{};

    // Before every step that changes the hub.
    [[nodiscard]] std::expected<void, SyncError> renew() { return renew_at(around.clock()); }

    // Between the steps of the pull and the merges, which together may take
    // longer than a lock stays fresh: another device would break it while
    // it is held. A renewal costs a round trip, so only one that is due; a
    // clock set back makes one due too.
    [[nodiscard]] std::expected<void, SyncError> keep_lock() {
        if (!lock) {
            return {};
        }
        const std::int64_t now = around.clock();
        if (now >= renewed_ms && static_cast<std::uint64_t>(now - renewed_ms) < renew_after_ms) {
            return {};
        }
        return renew_at(now);
    }

    [[nodiscard]] std::expected<void, SyncError> renew_at(std::int64_t now) {
        auto renewed = lock->renew(now);
        if (renewed) {
            renewed_ms = now;
        }
        return renewed;
    }
};

// 1. The game rewrites its files when it exits.
std::expected<void, SyncError> check_game(const Options& options) {
    if (options.check_game && game_is_running()) {
        return Failure(SyncError::of(SyncError::Kind::GameRunning));
    }
    return {};
}

// 2. The songs directory.
std::expected<fs::path, SyncError> reachable_songs(const fs::path& data) {
    const core::location::LibraryRoot library = core::location::library_root(data);
    if (!library.reachable) {
        return Failure(SyncError::at(SyncError::Kind::LibraryAway, library.path));
    }
    return library.path;
}

// 3. This device: its settings, with a name the hub can hold.
std::expected<Config, SyncError> this_device(const fs::path& config_file, const Options& options,
                                             std::int64_t now_ms) {
    auto config = device_config(config_file, options.dry_run, now_ms);
    if (!config) {
        return Failure(std::move(config.error()));
    }
    if (!is_device_name(config->device)) {
        return Failure(
            SyncError::named(SyncError::Kind::DeviceNameUnusable, config->device, config_file));
    }
    return config;
}

// 4. The hub: the one typed, else the one remembered.
std::expected<std::string, SyncError> hub_text_of(const Options& options, const Config& config) {
    const std::optional<std::string> text = options.hub ? options.hub : config.hub;
    if (!text) {
        return Failure(SyncError::of(SyncError::Kind::NoHub));
    }
    return *text;
}

// The text by which the hub `hub`, typed as `typed`, is remembered: a local
// folder given relative to the working folder is remembered absolute, as
// the next sync may run from anywhere; a remote hub stays as typed.
std::expected<std::string, SyncError> text_to_remember(const Hub& hub, const std::string& typed) {
    const auto* local = std::get_if<LocalHub>(&hub.place);
    if (local == nullptr || local->path.is_absolute()) {
        return typed;
    }
    std::error_code error;
    fs::path absolute = fs::absolute(local->path, error);
    // The folders above the hub are resolved as the system walks them (a
    // ".." after a link leaves the link's target), so the text names the
    // same hub from anywhere, even once the folder it was typed in is gone;
    // the hub's own name stays as typed, a link there included.
    if (!error) {
        const fs::path name = absolute.filename();
        absolute = name.empty() || name == "." || name == ".."
                       ? fs::weakly_canonical(absolute, error)
                       : fs::weakly_canonical(absolute.parent_path(), error) / name;
    }
    if (error) {
        return Failure(
            SyncError::because(SyncError::Kind::System,
                               fmt::format("{} (os error {})", error.message(), error.value())));
    }
    return absolute.string();
}

std::expected<Hub, SyncError> reachable_hub(const std::string& text, const Options& options) {
    auto hub = parse_hub(text);
    if (!hub) {
        return Failure(std::move(hub.error()));
    }
    if (auto placed = check_hub_place(*hub, text, options.data, core::DataStores::of(options.data),
                                      options.registry);
        !placed) {
        return Failure(std::move(placed.error()));
    }
    // A remembered hub on a drive that is not connected would be created
    // afresh, empty, on the mount point.
    if (const auto* local = std::get_if<LocalHub>(&hub->place); local && !options.hub) {
        std::error_code error;
        if (!fs::is_directory(local->path, error)) {
            return Failure(SyncError::at(SyncError::Kind::HubAway, local->path));
        }
    }
    return hub;
}

// 6. The lock, unless this is a dry run.
std::expected<void, SyncError> take_the_lock(Walk& walk) {
    if (walk.options.dry_run) {
        return {};
    }
    // Read before the lock's own stamp: a renewal comes no later for it.
    walk.renewed_ms = walk.around.clock();
    auto taken = take_lock(walk.hub, walk.config.device, walk.around.pid, walk.around.clock,
                           walk.around.err, this_host());
    if (!taken) {
        return Failure(std::move(taken.error()));
    }
    walk.lock.emplace(std::move(*taken));
    return {};
}

// A device merge that a stopped sync left half-done is completed before
// any store is merged again.
std::expected<void, SyncError> recover_merge(Walk& walk) {
    if (walk.options.dry_run) {
        return {};
    }
    std::vector<std::string> kept;
    auto recovered = intent::recover(walk.data_lock, walk.options.settings, &kept);
    if (!recovered) {
        return Failure(std::move(recovered.error()));
    }
    if (*recovered != intent::Recovery::Nothing) {
        walk.current.reset();
        walk.changed = true;
    }
    if (*recovered == intent::Recovery::Completed) {
        walk.report.emplace_back("completed the merge a stopped sync had begun");
    }
    walk.report.insert(walk.report.end(), kept.begin(), kept.end());
    return {};
}

// 7, 8. The other devices' entries, every name checked before anything is
// pulled: each becomes a folder name here and on the hub.
std::expected<std::vector<DeviceEntry>, SyncError> list_others(const Walk& walk) {
    auto listed = walk.hub.devices();
    if (!listed) {
        return Failure(listed.error());
    }
    std::erase_if(*listed,
                  [&](const DeviceEntry& entry) { return entry.name == walk.config.device; });
    for (const DeviceEntry& entry : *listed) {
        if (!is_device_name(entry.name)) {
            return Failure(SyncError::named(SyncError::Kind::ListedDevice, entry.name));
        }
    }
    return listed;
}

// Whether a failed merge is the other device's doing: what it published
// cannot be merged, while this device's own stores and the hub are fine.
bool is_remote_damage(const SyncError& error) {
    switch (error.kind) {
    case SyncError::Kind::NoSnapshot:
    case SyncError::Kind::SnapshotFormat:
    case SyncError::Kind::RemoteRatings:
    case SyncError::Kind::RemoteSnapshot:
    case SyncError::Kind::RemoteStore:
    case SyncError::Kind::ScoresNewer:
    case SyncError::Kind::TelemetryCopy:
        return true;
    default:
        return false;
    }
}

// Another device left out: why, then which, each at once on the error
// stream as every message of the sync is written. Nothing it sent stays:
// neither its pulled copy nor the working copy of its telemetry, which may
// be as large as anything the pull allows.
void leave_out(Walk& walk, const std::string& name, const SyncError& why) {
    std::error_code ignored;
    fs::remove_all(walk.options.data / "sync" / "remote" / name, ignored);
    remove_db(walk.options.data / "sync" / "work.db");
    ::unlink((walk.options.data / "sync" / "work.db-journal").c_str());
    walk.around.err
        << "sync: " << core::Outside{why.message()} << '\n'
        << "sync: "
        << core::Outside{SyncError::named(SyncError::Kind::DeviceLeftOut, name).message()} << '\n'
        << std::flush;
    ++walk.left_out;
}

// This device's telemetry store failed inside the sync (`why` names it):
// said at once, as a store not ours to write is, and from then on neither
// merged into nor published; the careers go on.
void leave_telemetry_out(Walk& walk, const SyncError& why) {
    walk.around.err << "sync: " << core::Outside{why.message()} << '\n'
                    << "sync: this device's telemetry is left out: neither merged nor "
                       "published\n"
                    << std::flush;
    if (!walk.telemetry_left_out) {
        walk.telemetry_left_out = true;
        ++walk.left_out;
    }
}

// The digests of this device's merge inputs as they stand now.
const std::optional<memo::Digests>& current_digests(Walk& walk) {
    if (!walk.current) {
        walk.current = memo::digest_files(walk.inputs);
    }
    return walk.current;
}

// The memo that answers for merging the pulled files whose digest is
// `pulled` into the stores as they stand now; none when a merge must run.
// A record of a stopped merge rules it out: the merge would complete that
// one first.
std::optional<memo::MergeMemo> answering_memo(Walk& walk, const fs::path& memo_file,
                                              const std::string& pulled) {
    struct stat entry {};
    if (::lstat(intent::record_path(walk.options.data).c_str(), &entry) == 0 || errno != ENOENT) {
        return std::nullopt;
    }
    auto found = memo::read_merge_memo(memo_file);
    if (!found || found->pulled != pulled) {
        return std::nullopt;
    }
    const auto& now = current_digests(walk);
    if (!now || *now != found->local) {
        return std::nullopt;
    }
    return found;
}

// After a merge: a merge that left every store as it found them is
// remembered, with its lines, for the next sync of the same files; any
// other forgets the device's memo.
void remember_merge(Walk& walk, const fs::path& memo_file, const std::optional<std::string>& pulled,
                    const std::optional<memo::Digests>& before,
                    const std::vector<std::string>& lines) {
    walk.current = memo::digest_files(walk.inputs);
    if (pulled && before && walk.current && *before == *walk.current) {
        // Without its memo the next sync merges again: nothing is lost.
        if (auto written = memo::write_merge_memo(
                memo_file, {.pulled = *pulled, .local = *before, .lines = lines});
            !written) {
            memo::remove_memo(memo_file);
        }
        return;
    }
    walk.changed = true;
    memo::remove_memo(memo_file);
}

void report_merge(Walk& walk, const std::string& name, const std::vector<std::string>& lines) {
    walk.report.push_back(fmt::format("from {}:", name));
    for (const std::string& line : lines) {
        walk.report.push_back("  " + line);
    }
}

// Another device left out for what it published, once pulled: remembered
// with what the hub's listing said of its files (`listed`, none when not
// known), so that it is not pulled again while they stay so. A device left
// out for want of room here is not: the room may be there next time.
void refuse_pulled(Walk& walk, const std::string& name, const std::string* listed,
                   const SyncError& why) {
    leave_out(walk, name, why);
    if (walk.options.dry_run || listed == nullptr) {
        return;
    }
    const fs::path memo_file = memo::refusal_memo_path(walk.options.data, name);
    // Without its memo the next sync pulls the files again: nothing is lost.
    if (auto written = memo::write_refusal_memo(
            memo_file, {.hub = walk.hub_text, .listed = *listed, .why = why.message()});
        !written) {
        memo::remove_memo(memo_file);
    }
}

// 9. One other device's pulled copy `sync/remote/<name>` merged; left out
// when what it published is damaged, and then remembered with `hub_listed`
// (what the hub's listing said of its files; none when not known). Files
// merged into these very stores before, with nothing changed then, are not
// merged again: the memo reports for them.
std::expected<void, SyncError> merge_pulled(Walk& walk, const std::string& name,
                                            const std::string* hub_listed) {
    const fs::path& data = walk.options.data;
    const fs::path remote = core::sync_folder(data) / "remote" / name;
    // The entry may have changed since it was listed; the pull then passed
    // over what it became.
    std::error_code error;
    if (!fs::exists(fs::symlink_status(remote / "snapshot.json", error))) {
        walk.report.push_back(fmt::format("{}: nothing published yet", name));
        return {};
    }
    // A telemetry copy whose header does not account for its length is
    // refused before anything reads it whole, the memo's digest included.
    if (fs::exists(fs::symlink_status(remote / "telemetry.db", error))) {
        if (auto judged = check_telemetry_copy_header(remote / "telemetry.db"); !judged) {
            refuse_pulled(walk, name, hub_listed, judged.error());
            return {};
        }
    }
    if (!walk.options.dry_run) {
        // What it publishes now is merged, or refused anew.
        memo::remove_memo(memo::refusal_memo_path(data, name));
    }
    const fs::path memo_file = memo::merge_memo_path(data, name);
    std::optional<std::string> pulled;
    std::optional<memo::Digests> before;
    if (!walk.options.dry_run) {
        pulled = memo::folder_digest(remote);
        if (pulled) {
            if (const auto answered = answering_memo(walk, memo_file, *pulled)) {
                // A merge begins by clearing the working copy an earlier
                // device's refused copy may have left: so does its skip.
                remove_db(core::sync_folder(data) / "work.db");
                ::unlink((core::sync_folder(data) / "work.db-journal").c_str());
                report_merge(walk, name, answered->lines);
                return {};
            }
        }
    }
    if (auto checked = check_snapshot_file(remote / "snapshot.json"); !checked) {
        refuse_pulled(walk, name, hub_listed, checked.error());
        return {};
    }
    if (!walk.options.dry_run) {
        before = current_digests(walk);
        walk.current.reset();
    }
    // Until a store changes, the sessions the counts listed are the ones
    // the plan would list.
    const auto* listed =
        !walk.changed && walk.sessions_at_start ? &*walk.sessions_at_start : nullptr;
    LocalTelemetry telemetry{.failed_before = walk.telemetry_left_out,
                             .unreadable = walk.telemetry_unreadable,
                             .failure = std::nullopt};
    auto merged = merge_device(walk.data_lock, walk.options.settings, remote, walk.options.dry_run,
                               listed, &telemetry);
    if (!merged) {
        walk.changed = true;
        if (!walk.options.dry_run) {
            memo::remove_memo(memo_file);
        }
        if (is_remote_damage(merged.error())) {
            refuse_pulled(walk, name, hub_listed, merged.error());
            return {};
        }
        if (is_working_copy_failure(merged.error(), remote)) {
            // Named as the pull names a file of the device that does not
            // fit here: by its path on the hub.
            SyncError why = std::move(merged.error());
            why.path = walk.hub.rsync_path(fmt::format("devices/{}/telemetry.db", name));
            leave_out(walk, name, why);
            return {};
        }
        return Failure(std::move(merged.error()));
    }
    report_merge(walk, name, *merged);
    if (telemetry.failure) {
        leave_telemetry_out(walk, *telemetry.failure);
    }
    if (!walk.options.dry_run) {
        // A merge whose telemetry failed is not answered for by a memo: the
        // next sync tries it again.
        remember_merge(walk, memo_file, telemetry.failure ? std::nullopt : pulled, before, *merged);
    }
    return {};
}

// Another device's entry left out for what it is on the hub.
void leave_out_entry(Walk& walk, SyncError::Kind why, const std::string& name) {
    walk.around.err << "sync: " << core::Outside{SyncError::named(why, name).message()} << '\n'
                    << std::flush;
    ++walk.left_out;
}

// 9. The other devices, in the order listed: a link or anything but a
// folder left out, a folder without a snapshot passed over as the listing
// tells it, without a round trip, and the others pulled, `pull_batch` to a
// pull, into `sync/remote/` and merged. A device whose files the pull
// refuses (sync/hub.hpp) is left out, named with why, and the rest go on.
std::expected<void, SyncError> pull_and_merge(Walk& walk, const std::vector<DeviceEntry>& others) {
    std::vector<std::string> published;
    for (const DeviceEntry& entry : others) {
        if (entry.kind == DeviceEntry::Kind::Published) {
            published.push_back(entry.name);
        }
    }
    const fs::path pulled_root = core::sync_folder(walk.options.data) / "remote";
    std::size_t seen = 0;
    std::size_t pulled = 0;
    // The devices the pull left out, and why.
    std::map<std::string, SyncError> refused;
    // The devices refused before, as remembered, and what the hub listed
    // of those pulled.
    PullMemo pull_memo;
    for (const DeviceEntry& entry : others) {
        switch (entry.kind) {
        case DeviceEntry::Kind::Link:
            leave_out_entry(walk, SyncError::Kind::DeviceLink, entry.name);
            continue;
        case DeviceEntry::Kind::NotFolder:
            leave_out_entry(walk, SyncError::Kind::DeviceNotFolder, entry.name);
            continue;
        case DeviceEntry::Kind::Unpublished:
            walk.report.push_back(fmt::format("{}: nothing published yet", entry.name));
            continue;
        case DeviceEntry::Kind::Published:
            break;
        }
        if (seen == pulled) {
            if (auto kept = walk.keep_lock(); !kept) {
                return kept;
            }
            const std::size_t count = std::min(pull_batch, published.size() - pulled);
            const auto batch = std::span(published).subspan(pulled, count);
            for (const std::string& name : batch) {
                const auto known =
                    memo::read_refusal_memo(memo::refusal_memo_path(walk.options.data, name));
                if (known && known->hub == walk.hub_text) {
                    pull_memo.refused.insert_or_assign(
                        name, PullMemo::Refused{
                                  .listed = known->listed,
                                  .why = SyncError::because(
                                      SyncError::Kind::System,
                                      fmt::format("{} (found at an earlier sync; the hub lists "
                                                  "its files unchanged since, so they were not "
                                                  "pulled again)",
                                                  known->why))});
                }
            }
            auto done = walk.hub.pull_devices(batch, pulled_root, &pull_memo);
            if (!done) {
                return Failure(std::move(done.error()));
            }
            for (PullRefusal& refusal : *done) {
                refused.insert_or_assign(std::move(refusal.name), std::move(refusal.why));
            }
            pulled += count;
        }
        ++seen;
        // Told in the order listed, as every other device's line is.
        if (const auto found = refused.find(entry.name); found != refused.end()) {
            const SyncError& why = found->second;
            if (why.kind == SyncError::Kind::DeviceLink ||
                why.kind == SyncError::Kind::DeviceNotFolder) {
                leave_out_entry(walk, why.kind, entry.name);
            } else {
                leave_out(walk, entry.name, why);
            }
            continue;
        }
        if (auto kept = walk.keep_lock(); !kept) {
            return kept;
        }
        const auto listed = pull_memo.listed.find(entry.name);
        if (auto merged = merge_pulled(
                walk, entry.name, listed != pull_memo.listed.end() ? &listed->second : nullptr);
            !merged) {
            return merged;
        }
    }
    return {};
}

// This device's files wait in `publish/<device>`, a folder of the name its
// entry has on the hub.
fs::path staged(const Walk& walk, const fs::path& publish) {
    return publish / walk.config.device;
}

// The file `source` written as `name` into this device's entry on the hub,
// made when missing: entered without a link and written by names inside
// it, so that nothing is written through one (sync/hub.hpp), and the entry
// that is a link named.
std::expected<void, SyncError> write_to_own_entry(const Walk& walk, const std::string& name,
                                                  const fs::path& source) {
    auto sent = walk.hub.write_in("devices/" + walk.config.device, true, name, source);
    if (!sent) {
        if (is_hub_link(sent.error())) {
            return Failure(SyncError::about(SyncError::Kind::OwnEntryLink, sent.error().text));
        }
        return Failure(std::move(sent.error()));
    }
    return {};
}

// 11 to 13. This device's telemetry copy (unless the hub's is current) and
// track list, gathered in `publish/<device>`; returns the number of songs
// listed.
std::expected<std::uint64_t, SyncError> gather(Walk& walk, const fs::path& publish_root,
                                               bool hub_copy_current) {
    const fs::path& data = walk.options.data;
    std::error_code ignored;
    fs::remove_all(publish_root, ignored);
    const fs::path publish = staged(walk, publish_root);
    if (auto made = core::make_directories(publish); !made) {
        return Failure(system_error(made.error()));
    }
    if (!hub_copy_current && !walk.telemetry_left_out &&
        fs::exists(core::telemetry_store_path(data), ignored)) {
        if (auto copied =
                telemetry::merge::snapshot(database_path(core::telemetry_store_path(data)),
                                           database_path(publish / "telemetry.db"));
            !copied) {
            // Nothing half-copied goes out: the hub's earlier copy goes too.
            remove_db(publish / "telemetry.db");
            leave_telemetry_out(
                walk, SyncError::file(core::telemetry_store_path(data),
                                      copied.error().kind == telemetry::Error::Kind::Sqlite
                                          ? copied.error().sqlite.message()
                                          : copied.error().message()));
        }
    }
    const std::string tracks = tracklist(walk.songs);
    if (auto written = write_atomic(publish / "tracklist.csv", tracks); !written) {
        return Failure(std::move(written.error()));
    }
    return track_rows(tracks);
}

// 14. Everything but the snapshot, the entry a mirror of the files staged:
// whatever else it holds goes, but a snapshot already on the hub stays
// until the new one follows the files it describes, and so does a
// telemetry copy that is current. Nothing is written on the hub when this
// device's entry there is a link.
std::expected<void, SyncError> publish_files(Walk& walk, const fs::path& publish,
                                             bool hub_copy_current) {
    if (auto renewed = walk.renew(); !renewed) {
        return Failure(std::move(renewed.error()));
    }
    const fs::path folder = staged(walk, publish);
    std::vector<std::string> files;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) == 0 && S_ISREG(entry.st_mode) &&
            name != "snapshot.json" && !(hub_copy_current && name == "telemetry.db")) {
            files.push_back(name);
        }
    }
    if (error) {
        return Failure(SyncError::file(folder, core::OsError::from_errno(error.value()).message()));
    }
    std::ranges::sort(files);
    std::vector<std::string> written = files;
    written.emplace_back("snapshot.json");
    std::vector<std::string> kept;
    if (hub_copy_current) {
        kept.emplace_back("telemetry.db");
    }
    if (auto made = walk.hub.make_own_entry(walk.config.device, written, kept); !made) {
        return Failure(std::move(made.error()));
    }
    for (const std::string& name : files) {
        if (auto sent = write_to_own_entry(walk, name, folder / name); !sent) {
            return sent;
        }
    }
    return {};
}

// 15. The snapshot, last, of the stores as merged (`snapshot_text`).
std::expected<void, SyncError> publish_snapshot(Walk& walk, const fs::path& publish,
                                                const std::string& snapshot) {
    if (auto renewed = walk.renew(); !renewed) {
        return Failure(std::move(renewed.error()));
    }
    if (auto written = write_atomic(staged(walk, publish) / "snapshot.json", snapshot); !written) {
        return Failure(std::move(written.error()));
    }
    return write_to_own_entry(walk, "snapshot.json", staged(walk, publish) / "snapshot.json");
}

// 17. The models, both ways, each only as its registered bytes.
std::expected<void, SyncError> carry_models(Walk& walk) {
    if (auto renewed = walk.renew(); !renewed) {
        return Failure(std::move(renewed.error()));
    }
    const ml::ModelStore store{walk.options.model_store};
    if (auto carried = sync::carry_models(walk.hub, store, walk.options.registry); !carried) {
        return carried;
    }
    walk.report.emplace_back("models: carried (existing files kept)");
    return {};
}

// The digests of this device's telemetry store as it stands now.
std::optional<memo::Digests> telemetry_digests(Walk& walk) {
    const std::vector<memo::Input> files = memo::telemetry_files(walk.options.data);
    if (!walk.current) {
        return memo::digest_files(files);
    }
    memo::Digests out;
    for (const memo::Input& file : files) {
        const auto found = std::find_if(
            walk.current->begin(), walk.current->end(),
            [&](const memo::FileDigest& known) { return known.path == file.path.string(); });
        if (found == walk.current->end()) {
            return memo::digest_files(files);
        }
        out.push_back(*found);
    }
    return out;
}

// Whether rsync lists the hub's copy of this device's telemetry store (a
// line "<mode> <size> <yyyy/mm/dd> <hh:mm:ss> telemetry.db", the size
// perhaps with digit-group commas, the time in local time) at `size` bytes
// and modified in the second `mtime_s`. Anything else, or no listing, is
// not the copy sent.
bool hub_lists_copy(const Walk& walk, std::uint64_t size, std::uint64_t mtime_s) {
    // Listed in the entry as entered without a link: a copy elsewhere is
    // not this device's.
    const auto ran = walk.hub.rsync_in("devices/" + walk.config.device, false,
                                       {"--list-only", walk.hub.entered_path("telemetry.db")});
    if (!ran || !*ran || !(*ran)->succeeded()) {
        return false;
    }
    const std::string* listed = &(*ran)->out;
    std::vector<std::string_view> words;
    for (const std::string_view line : core::split_lines(*listed)) {
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t start = line.find_first_not_of(' ', at);
            if (start == std::string_view::npos) {
                break;
            }
            const std::size_t end = std::min(line.find(' ', start), line.size());
            words.push_back(line.substr(start, end - start));
            at = end;
        }
    }
    if (words.size() != 5 || words[4] != "telemetry.db") {
        return false;
    }
    std::string digits;
    for (const char c : words[1]) {
        if (c != ',') {
            digits += c;
        }
    }
    if (digits != std::to_string(size)) {
        return false;
    }
    const auto seconds = static_cast<std::time_t>(mtime_s);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) {
        return false;
    }
    std::array<char, 32> when{};
    const std::size_t written =
        std::strftime(when.data(), when.size(), "%Y/%m/%d %H:%M:%S", &local);
    return written > 0 &&
           fmt::format("{} {}", words[2], words[3]) == std::string_view(when.data(), written);
}

// Whether the hub holds this device's telemetry store as it stands: the
// publish memo names this hub, this device and these digests, and the hub
// lists its copy at the size and time of the copy sent (a copy removed,
// replaced or restored from elsewhere lists otherwise).
bool hub_copy_current(const Walk& walk, const std::optional<memo::Digests>& telemetry) {
    if (!telemetry || telemetry->empty() || !telemetry->front().sha256) {
        return false;
    }
    const auto published = memo::read_publish_memo(memo::publish_memo_path(walk.options.data));
    if (!published || published->hub != walk.hub_text || published->device != walk.config.device ||
        published->telemetry != *telemetry) {
        return false;
    }
    return hub_lists_copy(walk, published->size, published->mtime_s);
}

// 11 to 18: this device's files published, the models carried, the hub
// remembered.
std::expected<void, SyncError> publish_and_remember(Walk& walk) {
    const fs::path publish = core::sync_folder(walk.options.data) / "publish";
    const fs::path publish_memo = memo::publish_memo_path(walk.options.data);
    // Made before anything is published: publishing only reads the stores,
    // and a snapshot that no other device would read stops the sync here.
    const auto snapshot = snapshot_text(walk.options.data, walk.options.settings,
                                        walk.config.device, walk.around.clock());
    if (!snapshot) {
        return Failure(snapshot.error());
    }
    const auto telemetry = telemetry_digests(walk);
    const bool current = !walk.telemetry_left_out && hub_copy_current(walk, telemetry);
    if (!current) {
        // Whatever the hub holds from here on is not what the memo says.
        memo::remove_memo(publish_memo);
    }
    const auto songs = gather(walk, publish, current);
    if (!songs) {
        return Failure(songs.error());
    }
    struct stat copy {};
    const bool sending_copy =
        !current && ::stat((staged(walk, publish) / "telemetry.db").c_str(), &copy) == 0;
    if (auto sent = publish_files(walk, publish, current); !sent) {
        return sent;
    }
    if (sending_copy && copy.st_mtime >= 0 && telemetry && !telemetry->empty() &&
        telemetry->front().sha256) {
        // Without its memo the next sync sends the store again.
        if (auto written = memo::write_publish_memo(
                publish_memo, {.hub = walk.hub_text,
                               .device = walk.config.device,
                               .telemetry = *telemetry,
                               .size = static_cast<std::uint64_t>(copy.st_size),
                               .mtime_s = static_cast<std::uint64_t>(copy.st_mtime)});
            !written) {
            memo::remove_memo(publish_memo);
        }
    }
    if (auto sent = publish_snapshot(walk, publish, *snapshot); !sent) {
        return sent;
    }
    // 16.
    std::error_code ignored;
    fs::remove_all(publish, ignored);
    if (walk.options.models) {
        if (auto carried = carry_models(walk); !carried) {
            return carried;
        }
    }
    // 18. Remember the hub.
    Config remembered = walk.config;
    remembered.hub = walk.hub_text;
    if (auto written = write_json_file(walk.config_file, config_value(remembered)); !written) {
        return written;
    }
    walk.report.push_back(
        fmt::format("published: the track list ({} songs), no song files", *songs));
    return {};
}

} // namespace

std::optional<fs::path> default_settings_path(const std::optional<fs::path>& data_dir) {
    if (!data_dir) {
        return std::nullopt;
    }
    return core::settings_path(*data_dir);
}

std::expected<Outcome, SyncError> sync(const Options& options, const Surroundings& around) {
    if (auto checked = check_game(options); !checked) {
        return Failure(std::move(checked.error()));
    }
    auto songs = reachable_songs(options.data);
    if (!songs) {
        return Failure(std::move(songs.error()));
    }
    // Before anything in the data folder is read or written, a stopped add
    // of a player settled with it; held to the end.
    const core::DataFolderTaker taker{
        .command = "sync",
        .waiting =
            [&](const std::string& text) {
                around.err << "sync: " << core::Outside{text} << '\n' << std::flush;
            },
    };
    const auto data_lock = sync::lock_data_folder(
        options.data, options.data_folder_wait, around.monotonic, around.sleep, around.pid, taker);
    if (!data_lock) {
        return Failure(data_lock.error());
    }
    const Scratch scratch(options.data);
    // Before anything is written: a store that does not read is no store
    // to take for empty, and the merge would overwrite it.
    if (auto checked = check_stores(intent::store_paths(options.data, options.settings));
        !checked) {
        return Failure(std::move(checked.error()));
    }
    // This device's telemetry store that cannot be read (a folder or FIFO in
    // its place or in its journal's, another program's database, a file this
    // user cannot read, a disk that fails it), or that is ours to read but a
    // write cannot be trusted with, leaves only itself out, as it stands: the
    // careers are merged and published all the same. Nothing opens a store
    // found faulty again, not even to count it.
    const fs::path telemetry_store = core::telemetry_store_path(options.data);
    std::optional<std::string> telemetry_fault;
    bool telemetry_unreadable = false;
    if (auto checked = check_telemetry_file(telemetry_store); !checked) {
        telemetry_fault = checked.error().message();
        telemetry_unreadable = true;
    } else {
        telemetry_fault = telemetry_unwritable(telemetry_store);
    }
    if (telemetry_fault) {
        around.err << "sync: " << core::Outside{*telemetry_fault} << '\n'
                   << "sync: this device's telemetry is left out: neither merged nor published\n"
                   << std::flush;
    }
    // A hub typed is judged before a first sync writes this device's
    // settings: one refused leaves the data folder as it was.
    std::optional<std::expected<Hub, SyncError>> typed_hub;
    if (options.hub) {
        typed_hub = reachable_hub(*options.hub, options);
        if (!*typed_hub) {
            return Failure(std::move(typed_hub->error()));
        }
    }
    const fs::path config_file = config_path(options.data);
    auto config = this_device(config_file, options, around.clock());
    if (!config) {
        return Failure(std::move(config.error()));
    }
    auto hub_text = hub_text_of(options, *config);
    if (!hub_text) {
        return Failure(std::move(hub_text.error()));
    }
    auto hub = typed_hub ? std::move(*typed_hub) : reachable_hub(*hub_text, options);
    if (!hub) {
        return Failure(std::move(hub.error()));
    }
    // The run goes on by the hub as typed, and says it so; the text
    // remembered, and that the publish memo names, is one for any folder.
    if (options.hub) {
        auto remembered = text_to_remember(*hub, *hub_text);
        if (!remembered) {
            return Failure(std::move(remembered.error()));
        }
        hub_text = std::move(*remembered);
    }
    // Made before the walk, so that it goes after it: the hub lock is
    // released through the shared connection before it is stopped.
    auto shared_ssh = SharedSsh::open(*hub, around.temporary_folder, around.pid, this_host());
    if (!shared_ssh) {
        return Failure(std::move(shared_ssh.error()));
    }
    Walk walk{.options = options,
              .around = around,
              .data_lock = *data_lock,
              .songs = std::move(*songs),
              .config_file = config_file,
              .config = std::move(*config),
              .hub_text = std::move(*hub_text),
              .hub = std::move(*hub),
              .report = {},
              .lock = std::nullopt,
              .left_out = telemetry_fault ? 1U : 0U,
              .telemetry_left_out = telemetry_fault.has_value(),
              .telemetry_unreadable = telemetry_unreadable};

    // 5. What this device holds.
    walk.report.push_back(fmt::format("device {} · hub {}", walk.config.device, walk.hub.spec()));
    walk.inputs = memo::merge_inputs(options.data, options.settings);
    if (!options.dry_run) {
        walk.at_start = memo::digest_files(walk.inputs);
        walk.current = walk.at_start;
    }
    const Counts before = counts(options.data, walk.sessions_at_start, !telemetry_unreadable);
    walk.report.push_back(fmt::format("before: {}", counts_text(before)));

    if (auto locked = take_the_lock(walk); !locked) {
        return Failure(std::move(locked.error()));
    }
    if (auto recovered = recover_merge(walk); !recovered) {
        return Failure(std::move(recovered.error()));
    }
    const auto others = list_others(walk);
    if (!others) {
        return Failure(others.error());
    }
    if (auto merged = pull_and_merge(walk, *others); !merged) {
        return Failure(std::move(merged.error()));
    }
    if (others->empty()) {
        walk.report.emplace_back("no other device on the hub yet");
    }

    // 10. A dry run ends here.
    if (options.dry_run) {
        walk.report.emplace_back("dry run: nothing written");
        return Outcome{report_text(walk.report), walk.left_out};
    }
    if (auto published = publish_and_remember(walk); !published) {
        return Failure(std::move(published.error()));
    }

    // 19. Stores as they were at the start count as they did then.
    // Publishing only reads the stores: the digests known since the last
    // merge still hold.
    const bool unchanged = !walk.changed && walk.at_start && current_digests(walk) == walk.at_start;
    const Counts after = unchanged ? recount_library(before, options.data)
                                   : counts(options.data, !telemetry_unreadable);
    walk.report.push_back(fmt::format("after:  {}", counts_text(after)));
    // A lock left on the hub keeps every other device out: the sync has not
    // ended well, though its work is done.
    const bool lock_left = walk.lock && !walk.lock->release();
    walk.lock.reset();
    return Outcome{
        .report = report_text(walk.report), .left_out = walk.left_out, .lock_left = lock_left};
}

} // namespace tavelark::sync
