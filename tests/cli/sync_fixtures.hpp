#pragma once

// Data folders of devices with a career of every kind, run through the
// built program's `sync` with the shims of sync/shims.hpp, and the checks
// that a sync left them whole and in step.

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "sync/shims.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavelark::sync::test {

/// Writes `sync/device.json` naming the device `name`, with no hub.
void name_device(const std::filesystem::path& data, const std::string& name);

/// A career of every kind: roster, history, scores, achievements, ratings,
/// settings, telemetry sessions and a song of the library. `alpha` and
/// `bravo` hold different careers that share one player and one session.
void fill_alpha(const std::filesystem::path& data);
void fill_bravo(const std::filesystem::path& data);

/// A song folder `folder` in the data folder's library with a chart
/// titled `title`.
void add_song(const std::filesystem::path& data, const std::string& folder,
              const std::string& title);

/// Every file and folder below `root`: relative path → bytes ("/" for a
/// folder, "-> target" for a link, size and hash for a database, whose "-wal" and "-shm" companions
/// are left out); empty when `root` does not exist.
using Tree = std::map<std::string, std::string>;
[[nodiscard]] Tree tree(const std::filesystem::path& root);

/// The parts of a career that every device holds alike once in step: the
/// players, the history lines, scores, achievements and ratings, the shared
/// settings and the telemetry sessions by uid.
[[nodiscard]] std::vector<std::string> symmetric_parts(const std::filesystem::path& data);

/// Checks that every store of `data` reads: each JSON store parses, each
/// history line is JSON, and the telemetry database passes its integrity
/// check; without `history_lines`, the history's lines are not looked at.
void expect_whole(const std::filesystem::path& data, bool history_lines = true);

/// A local hub and a working folder in a test folder, and the syncs run in
/// them through the built program.
class SyncWorld {
public:
    explicit SyncWorld(bool fake_pgrep = true);

    /// Runs `tavelark-cli sync --data <data> <extra…>` (or `cli_program` in its
    /// place) with the shims, tagged afresh unless `run.tag` is set;
    /// `last_tag` names the run.
    tavelark::test::ProcessResult sync(const std::filesystem::path& data,
                                       const std::vector<std::string>& extra = {},
                                       ShimRun run = {});

    /// The arguments `sync` would be given, for runs under other runners.
    [[nodiscard]] std::vector<std::string> args(const std::filesystem::path& data,
                                                const std::vector<std::string>& extra) const;

    tavelark::test::TempDir dir;
    Shims shims;
    std::filesystem::path work;
    std::filesystem::path hub;
    std::string last_tag;
    /// The program run in place of the built tavelark-cli, when set.
    std::string cli_program;

private:
    int runs_ = 0;
};

} // namespace tavelark::sync::test
