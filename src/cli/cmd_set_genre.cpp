#include "chart/io.hpp"
#include "chart/song_folder.hpp"
#include "chart/versions.hpp"
#include "cli/commands.hpp"
#include "core/data_folder_lock.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace tavelark::cli {
namespace {

constexpr std::size_t max_genre_chars = 48;

bool is_chart_name(std::string_view name) {
    return name == chart::plain_chart_name || chart::version_number(name).has_value();
}

// The entries of `folder` in listing order, by exact name; entries that
// cannot be read are skipped. Taken whole before anything is rewritten, so
// that a replaced file does not show up twice.
std::expected<std::vector<Path>, std::error_code> list_names(const Path& folder) {
    std::error_code ec;
    if (folder.native().find('\0') != std::string::npos) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    std::filesystem::directory_iterator it(folder.empty() ? Path(".") : folder, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    std::vector<Path> names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        names.push_back(it->path().filename());
    }
    return names;
}

bool is_link(const Path& path) {
    struct stat entry {};
    return ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
}

} // namespace

std::uint8_t run_set_genre(const SetGenreArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    if (!chart::chart_folder(args.chart)) {
        err << fmt::format("`{}` has no parent folder\n", core::Outside{args.chart});
        return 2;
    }
    const Path folder = args.chart.parent_path();
    const std::string genre(core::trim(args.genre));
    const std::size_t length = core::code_points(genre);
    if (length < 1 || length > max_genre_chars) {
        err << "genre must be 1-48 characters\n";
        return 2;
    }
    // A chart named without a folder lies in the working folder.
    const core::Outside shown_folder = folder.empty() ? core::Outside{"."} : core::Outside{folder};
    // Held for the whole set of versions: two runs at once would otherwise
    // leave the versions with different genres.
    const auto held =
        core::lock_folder(folder, core::command_folder_wait, env.monotonic, env.sleep);
    if (!held && held.error().kind == core::FolderLockError::Kind::Busy) {
        err << core::Outside{held.error().message()} << '\n';
        return 2;
    }
    const auto names = list_names(folder);
    if (!held || !names) {
        err << fmt::format("cannot list `{}`\n", shown_folder);
        return 2;
    }
    // A version's rewrite killed between its write and its rename leaves
    // its temporary; a later run may never rewrite that version again.
    (void)core::remove_dead_temporaries(
        folder, env.pid, [](std::string_view target) { return is_chart_name(target); });
    std::size_t rewritten = 0;
    bool write_failed = false;
    bool link_passed_over = false;
    for (const Path& name : *names) {
        const std::string shown = core::lossy_utf8(name.native());
        if (!is_chart_name(shown)) {
            continue;
        }
        const Path path = folder / name;
        // A version that is a symbolic link is passed over, as an unreadable
        // one is, but named: the file it leads to may lie outside the song
        // folder, and replacing the link by a copy would undo what the user
        // linked.
        if (is_link(path)) {
            err << fmt::format(
                "cannot write `{}`: {}\n", core::Outside{shown},
                core::Outside{core::OsError::of_kind(core::OsError::Kind::Link).message()});
            link_passed_over = true;
            continue;
        }
        auto chart = chart::load_chart_file(path);
        if (!chart) {
            continue;
        }
        chart->song.genre = genre;
        // The same replacement as the chart writer: a write that fails part
        // way must not leave a truncated chart behind.
        if (auto written =
                chart::write_atomic(path, chart->to_json_compact(), static_cast<long>(env.pid));
            !written) {
            err << fmt::format("cannot write `{}`: {}\n", core::Outside{shown},
                               core::Outside{written.error().message()});
            write_failed = true;
            continue;
        }
        out << fmt::format("{}: genre = {}\n", core::Outside{shown}, core::Outside{genre});
        ++rewritten;
    }
    // Each failed write and each linked version has had its own line:
    // claiming there were no charts would send the user looking for the
    // wrong fault.
    if (rewritten == 0 && !write_failed && !link_passed_over) {
        err << fmt::format("no chart files found in `{}`\n", shown_folder);
    }
    return rewritten == 0 || write_failed ? 1 : 0;
}

} // namespace tavelark::cli
