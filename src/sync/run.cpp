#include "sync/run.hpp"

#include "core/fs.hpp"
#include "core/history.hpp"
#include "core/os_error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "library/location.hpp"
#include "sync/device_files.hpp"
#include "sync/device_merge.hpp"
#include "sync/files.hpp"
#include "telemetry/merge.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

namespace tavelark::sync {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<std::string>;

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
std::expected<Config, std::string> device_config(const fs::path& file, bool dry_run,
                                                 std::int64_t now_ms) {
    const auto text = core::read_text(file);
    if (text) {
        auto config = parse_config(*text);
        if (!config) {
            return Failure(fmt::format("{}: {}", core::display(file), config.error()));
        }
        return std::move(*config);
    }
    struct stat entry {};
    const bool missing = text.error().kind == core::OsError::Kind::NotFound &&
                         ::lstat(file.c_str(), &entry) != 0 && errno == ENOENT;
    if (!missing) {
        return Failure(fmt::format("{}: {}", core::display(file), text.error().message()));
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

// The other devices in the hub's listing: trimmed, non-empty lines, this
// device left out.
std::vector<std::string> other_devices(std::string_view listing, std::string_view self) {
    std::vector<std::string> out;
    for (const std::string_view line : core::split_lines(listing)) {
        const std::string_view name = core::trim(line);
        if (!name.empty() && name != self) {
            out.emplace_back(name);
        }
    }
    return out;
}

std::string folder(const fs::path& path) {
    return local_rsync_path(path) + "/";
}

} // namespace

std::optional<fs::path> default_settings_path(const std::optional<fs::path>& data_dir) {
    if (!data_dir) {
        return std::nullopt;
    }
    return *data_dir / "settings.json";
}

std::expected<std::string, std::string> sync(const Options& options, const Surroundings& around) {
    const fs::path& data = options.data;

    // 1. The game rewrites its files when it exits.
    if (options.check_game && game_is_running()) {
        return Failure("the game is running — close it first (it rewrites its files on exit)");
    }

    // 2. The songs directory.
    const library::location::LibraryRoot library = library::location::library_root(data);
    if (!library.reachable) {
        return Failure(fmt::format("the library at {} is not reachable — connect its drive first",
                                   core::display(library.path)));
    }

    // 3. This device.
    const fs::path config_file = config_path(data);
    auto config = device_config(config_file, options.dry_run, around.clock());
    if (!config) {
        return Failure(std::move(config.error()));
    }
    const std::string device = config->device;
    if (!is_device_name(device)) {
        return Failure(fmt::format("{}: the device name {} is not usable",
                                   core::display(config_file), quoted_name(device)));
    }

    // 4. The hub.
    const std::optional<std::string> hub_text = options.hub ? options.hub : config->hub;
    if (!hub_text) {
        return Failure("no hub yet — pass --hub (e.g. studio:tavelark-hub)");
    }
    const auto parsed = parse_hub(*hub_text);
    if (!parsed) {
        return Failure(parsed.error());
    }
    const Hub hub = *parsed;
    // A remembered hub on a drive that is not connected would be created
    // afresh, empty, on the mount point.
    if (const auto* local = std::get_if<LocalHub>(&hub.place); local && !options.hub) {
        std::error_code error;
        if (!fs::is_directory(local->path, error)) {
            return Failure(fmt::format("the hub at {} is not reachable — connect its drive first",
                                       core::display(local->path)));
        }
    }

    // 5. What this device holds.
    std::vector<std::string> report;
    report.push_back(fmt::format("device {} · hub {}", device, hub.spec()));
    report.push_back(fmt::format("before: {}", counts_text(counts(data))));

    // 6. The lock, released by going out of scope on every way out.
    std::optional<Lock> lock;
    if (!options.dry_run) {
        auto taken = take_lock(hub, device, around.pid, around.clock, around.err);
        if (!taken) {
            return Failure(std::move(taken.error()));
        }
        lock.emplace(std::move(*taken));
    }
    const auto renew = [&]() -> std::expected<void, std::string> {
        return lock->renew(around.clock());
    };

    // 7, 8. The other devices, every name checked before anything is pulled:
    // each becomes a folder name here and on the hub.
    const auto listing = hub.shell("ls -1 devices 2>/dev/null || true");
    if (!listing) {
        return Failure(listing.error());
    }
    const std::vector<std::string> others = other_devices(*listing, device);
    for (const std::string& name : others) {
        if (!is_device_name(name)) {
            return Failure(
                fmt::format("the hub lists a device named {}; refusing", quoted_name(name)));
        }
    }

    // 9. Pull and merge each of them.
    for (const std::string& name : others) {
        const fs::path remote = data / "sync" / "remote" / name;
        if (auto made = core::make_directories(remote); !made) {
            return Failure(made.error().message());
        }
        if (auto pulled = rsync(
                {"--delete", hub.rsync_path("devices/" + name) + "/", local_rsync_path(remote)});
            !pulled) {
            return Failure(std::move(pulled.error()));
        }
        std::error_code error;
        if (!fs::exists(fs::symlink_status(remote / "snapshot.json", error))) {
            report.push_back(fmt::format("{}: nothing published yet", name));
            continue;
        }
        auto merged = merge_device(data, options.settings, remote, options.dry_run);
        if (!merged) {
            return Failure(std::move(merged.error()));
        }
        report.push_back(fmt::format("from {}:", name));
        for (const std::string& line : *merged) {
            report.push_back("  " + line);
        }
    }
    if (others.empty()) {
        report.emplace_back("no other device on the hub yet");
    }

    // 10. A dry run ends here.
    if (options.dry_run) {
        report.emplace_back("dry run: nothing written");
        return fmt::format("{}", fmt::join(report, "\n"));
    }

    // 11 to 13. This device's files, gathered in `sync/publish/`.
    const fs::path publish = data / "sync" / "publish";
    std::error_code ignored;
    fs::remove_all(publish, ignored);
    if (auto made = core::make_directories(publish); !made) {
        return Failure(made.error().message());
    }
    if (fs::exists(data / "telemetry.db", ignored)) {
        if (auto copied = tavelark::telemetry::merge::snapshot(
                database_path(data / "telemetry.db"), database_path(publish / "telemetry.db"));
            !copied) {
            return Failure(copied.error().message());
        }
    }
    const std::string tracks = tracklist(library.path);
    if (auto written = write_atomic(publish / "tracklist.csv", tracks); !written) {
        return Failure(std::move(written.error()));
    }
    const std::uint64_t songs = track_rows(tracks);

    // 14. Publish everything but the snapshot; a snapshot already on the hub
    // stays until the new one follows the files it describes.
    const std::string own_folder = hub.rsync_path("devices/" + device) + "/";
    if (auto renewed = renew(); !renewed) {
        return Failure(std::move(renewed.error()));
    }
    if (auto made = hub.shell("mkdir -p " + quote("devices/" + device)); !made) {
        return Failure(std::move(made.error()));
    }
    if (auto sent = rsync({"--delete", "--exclude=snapshot.json", folder(publish), own_folder});
        !sent) {
        return Failure(std::move(sent.error()));
    }

    // 15. The snapshot, last, of the stores as merged.
    if (auto renewed = renew(); !renewed) {
        return Failure(std::move(renewed.error()));
    }
    const fs::path snapshot_file = publish / "snapshot.json";
    if (auto written = write_json_file(
            snapshot_file, local_snapshot(data, options.settings, device, around.clock()));
        !written) {
        return Failure(std::move(written.error()));
    }
    if (auto sent = rsync({local_rsync_path(snapshot_file), own_folder}); !sent) {
        return Failure(std::move(sent.error()));
    }

    // 16.
    fs::remove_all(publish, ignored);

    // 17. The models, both ways; a file the receiving side has stays.
    if (options.models) {
        if (auto renewed = renew(); !renewed) {
            return Failure(std::move(renewed.error()));
        }
        const fs::path models = data / "models";
        if (auto made = core::make_directories(models); !made) {
            return Failure(made.error().message());
        }
        if (auto made = hub.shell("mkdir -p models"); !made) {
            return Failure(std::move(made.error()));
        }
        const std::string hub_models = hub.rsync_path("models") + "/";
        if (auto sent = rsync({"--ignore-existing", folder(models), hub_models}); !sent) {
            return Failure(std::move(sent.error()));
        }
        if (auto fetched = rsync({"--ignore-existing", hub_models, folder(models)}); !fetched) {
            return Failure(std::move(fetched.error()));
        }
        report.emplace_back("models: carried (existing files kept)");
    }

    // 18. Remember the hub.
    Config remembered = *config;
    remembered.hub = *hub_text;
    if (auto written = write_json_file(config_file, config_value(remembered)); !written) {
        return Failure(std::move(written.error()));
    }

    // 19.
    report.push_back(fmt::format("published: the track list ({} songs), no song files", songs));
    report.push_back(fmt::format("after:  {}", counts_text(counts(data))));
    lock.reset();
    return fmt::format("{}", fmt::join(report, "\n"));
}

} // namespace tavelark::sync
