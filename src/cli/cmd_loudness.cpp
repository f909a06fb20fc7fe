/*
 * Measures the loudness of one song or of a whole folder of songs and prints the results as a
 * Markdown table, one row per song. Both modes go through `measure_one` for the figures and
 * `format_row` for the row, so their tables look alike. Table rows go to the output stream, while
 * errors, targets and totals go to the error stream, which keeps a redirected table free of them.
 * The folder mode also gathers the rows to compare the songs as stored with the songs after gain.
 */
#include "cli/cmd_loudness.hpp"

#include "audio/decode.hpp"
#include "chart/io.hpp"
#include "cli/commands.hpp"
#include "core/numeric.hpp"
#include "core/os_error.hpp"
#include "core/song_folders.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <span>
#include <system_error>
#include <vector>

namespace tavelark::cli::loudness {
namespace {

namespace fs = std::filesystem;
using audio::levelling::Gain;
using audio::levelling::gain_of;
using Row = audio::levelling::MeasuredSong;

/// Characters of a song title shown in the table.
constexpr std::size_t title_width = 34;

// Only the number of `ec` is passed on and its category is dropped, so the code has to be one of
// the operating system's errno values.
std::string os_message(const std::error_code& ec) {
    return core::OsError::from_errno(ec.value()).message();
}

struct Stats {
    double mean = 0.0;
    double sd = 0.0;
    double min = 0.0;
    double max = 0.0;
};

// Mean, population standard deviation and extremes of a non-empty list.
Stats stats_of(std::span<const double> values) {
    // The list must not be empty: `min_element` would then return the end iterator, which may not
    // be dereferenced. `run_all` tests for this before it calls.
    Stats s;
    s.mean = core::mean_of(values);
    s.sd = core::population_sd(values);
    s.min = *std::min_element(values.begin(), values.end());
    s.max = *std::max_element(values.begin(), values.end());
    return s;
}

// For -14 and -10 this reads "-12.0 LUFS mean, sd 2.0, -14.0 to -10.0 (4.0 dB spread)". The
// figures are averaged as LUFS values, without conversion to energy.
std::string stats_text(const Stats& s) {
    return fmt::format("{:.1f} LUFS mean, sd {:.1f}, {:.1f} to {:.1f} ({:.1f} dB spread)", s.mean,
                       s.sd, s.min, s.max, s.max - s.min);
}

// One decimal, right-aligned in `width` columns. A float file can hold
// infinite samples, so a peak may be infinite: it is written "inf" as
// elsewhere and right-aligned like every other number in its column.
std::string column(double value, std::size_t width) {
    if (!std::isfinite(value)) {
        return core::pad_left(core::display_f64(value), width);
    }
    // The width is a minimum: -9.46 in 6 columns becomes "-9.5" after two spaces, while a longer
    // number widens its cell instead of being cut.
    return fmt::format("{:>{}.1f}", value, width);
}

void print_header(std::ostream& out) {
    // The seven columns must match the cells of `format_row` in number and order; the trailing
    // colons right-align the numeric ones.
    out << "| Song | LUFS | LRA | dBTP | gain dB | quality | notes |\n"
        << "|---|---:|---:|---:|---:|---|---|\n";
}

void print_row(const Row& row, std::ostream& out) {
    out << format_row(row);
}

std::uint8_t run_one(const fs::path& target, bool write, std::int64_t pid, std::ostream& out,
                     std::ostream& err) {
    // The header goes out before measuring, so a failed song leaves a table without rows and
    // status 1.
    print_header(out);
    auto row = audio::levelling::measure_one(target, write, pid);
    if (!row) {
        err << core::Outside{row.error()} << '\n';
        return 1;
    }
    print_row(*row, out);
    // Sent to the error stream so that the output holds nothing but the table.
    err << fmt::format(
        "target {} LUFS, ceiling {} dBTP{}\n", core::display_f64(audio::levelling::target_lufs),
        core::display_f64(audio::levelling::ceiling_dbtp), write ? "; sidecar written" : "");
    return 0;
}

std::uint8_t run_all(const fs::path& dir, bool write, std::int64_t pid, std::ostream& out,
                     std::ostream& err) {
    // A folder that cannot be listed ends the run with 2 before a header is printed, unlike a song
    // that fails later.
    auto folders = core::song_folders(dir);
    if (!folders) {
        err << fmt::format("cannot list `{}`: {}\n", core::Outside{dir},
                           os_message(folders.error()));
        return 2;
    }
    print_header(out);
    std::vector<Row> rows;
    std::size_t failed = 0;
    for (const fs::path& folder : *folders) {
        // One bad song is reported, counted and passed over, so the rest of the folder is still
        // measured. Rows print as they are made, which shows progress on a long run.
        auto row = audio::levelling::measure_one(folder, write, pid);
        if (!row) {
            err << core::Outside{folder} << ": " << core::Outside{row.error()} << '\n';
            ++failed;
            continue;
        }
        print_row(*row, out);
        rows.push_back(std::move(*row));
    }

    // These two lists grow together, one entry per song with an integrated loudness, so testing
    // one for emptiness covers both.
    std::vector<double> as_files;
    std::vector<double> as_played;
    std::size_t peak_limited = 0;
    // Indexed by the verdict's numeric value, which has to stay within 0 to 2 in the order good,
    // fair, poor that the totals print. Another verdict needs another slot here.
    std::size_t verdicts[3] = {0, 0, 0};
    for (const Row& row : rows) {
        // Counted before the loudness test below, so the quality totals include songs that the
        // loudness statistics leave out.
        ++verdicts[static_cast<std::size_t>(row.report.quality.verdict)];
        const std::optional<double>& lufs = row.report.measurement.integrated_lufs;
        if (!lufs) {
            continue;
        }
        const Gain gain = gain_of(row.report);
        as_files.push_back(*lufs);
        // Gain in dB adds directly to LUFS: a file at -10.0 with a gain of -4.0 plays at -14.0.
        as_played.push_back(*lufs + gain.db);
        peak_limited += gain.peak_limited ? 1 : 0;
    }
    if (as_files.empty()) {
        err << fmt::format("{} failed, nothing measured\n", failed);
    } else {
        err << fmt::format("{} songs measured, {} failed{}\n", rows.size(), failed,
                           write ? ", sidecars written" : "")
            << "as the files are: " << stats_text(stats_of(as_files)) << '\n'
            << "as the game plays them: " << stats_text(stats_of(as_played)) << "; " << peak_limited
            << " peak-limited\n"
            << fmt::format("quality: {} good, {} fair, {} poor\n", verdicts[0], verdicts[1],
                           verdicts[2]);
    }
    // A song without an integrated loudness still counts as measured.
    return rows.empty() ? 1 : 0;
}

} // namespace

// Builds one table row from the stored measurement and quality; the gain is derived here by
// `gain_of`, not kept in the row.
std::string format_row(const Row& row) {
    const audio::Measurement& m = row.report.measurement;
    const audio::Quality& q = row.report.quality;
    const Gain gain = gain_of(row.report);
    // Escaped before it is cut, so the column keeps its width.
    const std::string title = core::pad_right(
        core::first_code_points(core::Outside{row.title}.shown(), title_width), title_width);
    // The placeholder is padded to the same 6 columns as a number, so the cells line up.
    const std::string lufs =
        m.integrated_lufs ? column(*m.integrated_lufs, 6) : std::string("   n/a");
    std::string notes;
    for (const audio::Issue& issue : q.issues) {
        if (!notes.empty()) {
            notes += "; ";
        }
        notes += issue.what;
    }
    // A song without issues gets a dash, so its last cell is never blank.
    if (notes.empty()) {
        notes = "\u2013";
    }
    // A missing loudness range shows as 0.0, unlike a missing loudness, which shows "n/a". The
    // gain keeps its sign in 5 columns, so 3 prints as "+3.0" after one space.
    return fmt::format("| {} | {} | {} | {} | {:>+5.1f}{} | {:5} | {} |\n", title, lufs,
                       column(m.loudness_range_lu.value_or(0.0), 5), column(m.true_peak_dbtp, 6),
                       gain.db, gain.peak_limited ? " peak-limited" : "",
                       audio::verdict_name(q.verdict), notes);
}

} // namespace tavelark::cli::loudness

namespace tavelark::cli {

std::uint8_t run_loudness(const LoudnessArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    // With `all`, the path is a folder whose song folders are each measured; otherwise it is the
    // single target.
    if (args.all) {
        return loudness::run_all(args.path, args.write, env.pid, out, err);
    }
    return loudness::run_one(args.path, args.write, env.pid, out, err);
}

} // namespace tavelark::cli
