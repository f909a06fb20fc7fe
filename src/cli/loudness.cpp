/*
 * Measures how loud songs are and shows the gain the game would give them. `measure_one` finds a
 * target's audio through `audio_of`, measures it and, on request, writes the report beside it;
 * `format_row` then adds the gain from `gain_of` and makes a table row. `run` does this for one
 * target, `run_all` for every song folder, with a summary at the end. The table goes to `out` and
 * all messages to `err`, so the table can be redirected on its own.
 */
#include "cli/loudness.hpp"

#include "audio/decode.hpp"
#include "chart/io.hpp"
#include "chart/schema.hpp"
#include "chart/versions.hpp"
#include "core/fs.hpp"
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

// Reads the code's number as an errno, whatever its category, so it suits only codes that come
// from system calls.
std::string os_message(const std::error_code& ec) {
    return core::OsError::from_errno(ec.value()).message();
}

// Whether the last component is a plain file name ending in ".json" in any
// letter case; a leading dot does not start an extension. A trailing "/" or
// "/." does not hide that name: "song/chart.json/" still names a chart.
bool names_a_chart(const fs::path& target) {
    std::string name;
    for (const fs::path& part : target) {
        if (!part.empty() && part != ".") {
            name = part.string();
        }
    }
    if (name.empty() || name == "..") {
        return false;
    }
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return false;
    }
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    // The length is tested first because `std::equal` is given no end for "json" and would read
    // past it on a longer extension.
    return ext.size() == 4 && std::equal(ext.begin(), ext.end(), "json", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// A chart together with the folder its audio text is resolved against.
struct ChartAt {
    fs::path chart;
    fs::path folder;
};

// The active chart of a song folder, or the message that refuses the folder.
std::expected<ChartAt, std::string> chart_in_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("cannot list `{}`: {}", core::display(folder), os_message(ec)));
    }
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        names.push_back(core::lossy_utf8(it->path().filename().native()));
    }
    // The plain chart must be present even when the pointer names another version; its absence
    // marks a layout that is refused.
    if (std::find(names.begin(), names.end(), chart::plain_chart_name) == names.end()) {
        return std::unexpected(
            fmt::format("no `{}` \u2014 legacy layout, skipped", chart::plain_chart_name));
    }
    std::optional<std::string> pointer;
    if (auto text = core::read_text(folder / chart::active_pointer_name)) {
        pointer = std::move(*text);
    }
    // A pointer that cannot be read counts as none. The name chosen is not tested here: if it
    // cannot be read, `audio_of` reports that.
    const std::string active = chart::resolve_active(
        pointer ? std::optional<std::string_view>(*pointer) : std::nullopt, names);
    return ChartAt{folder / active, folder};
}

struct Stats {
    double mean = 0.0;
    double sd = 0.0;
    double min = 0.0;
    double max = 0.0;
};

// Mean, population standard deviation and extremes of a non-empty list.
Stats stats_of(std::span<const double> values) {
    // The list must not be empty, since the sum is divided by its size and the extremes are
    // dereferenced. For -10 and -14 the mean is -12, the squares sum to 8, and the deviation is
    // the root of 8 / 2, so 2.
    Stats s;
    double sum = 0.0;
    for (const double v : values) {
        sum += v;
    }
    const auto n = static_cast<double>(values.size());
    s.mean = sum / n;
    double squares = 0.0;
    for (const double v : values) {
        squares += (v - s.mean) * (v - s.mean);
    }
    s.sd = std::sqrt(squares / n);
    s.min = *std::min_element(values.begin(), values.end());
    s.max = *std::max_element(values.begin(), values.end());
    return s;
}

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
    return fmt::format("{:>{}.1f}", value, width);
}

void print_header(std::ostream& out) {
    out << "| Song | LUFS | LRA | dBTP | gain dB | quality | notes |\n"
        << "|---|---:|---:|---:|---:|---|---|\n";
}

} // namespace

// Accepts a song folder, a chart file or an audio file. A path that cannot be examined is no
// directory, so it falls through to the other two cases, and a plain audio path is returned
// without a test that it exists.
std::expected<fs::path, std::string> audio_of(const fs::path& target) {
    std::error_code ec;
    std::optional<ChartAt> at;
    if (fs::is_directory(target, ec)) {
        auto found = chart_in_folder(target);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        at = std::move(*found);
    } else if (names_a_chart(target)) {
        fs::path folder = target.parent_path();
        // A bare "chart.json" has an empty parent path, so the current folder stands in for it.
        at = ChartAt{target, folder.empty() ? fs::path(".") : std::move(folder)};
    } else {
        return target;
    }

    auto text = core::read_text(at->chart);
    if (!text) {
        return std::unexpected(
            fmt::format("cannot read `{}`: {}", core::display(at->chart), text.error().message()));
    }
    auto parsed = chart::ChartFile::from_json(*text);
    if (!parsed) {
        return std::unexpected(parsed.error().message());
    }
    auto audio = chart::resolve_audio_path(at->folder, parsed->song.audio);
    if (!audio) {
        return std::unexpected(audio.error().message());
    }
    return std::move(*audio);
}

std::expected<Row, std::string> measure_one(const fs::path& target, bool write) {
    auto audio = audio_of(target);
    if (!audio) {
        return std::unexpected(std::move(audio.error()));
    }
    auto report = audio::measure_file(*audio, measured_by);
    if (!report) {
        return std::unexpected(report.error().message());
    }
    // A report that cannot be written fails the whole song, so no row appears for it although the
    // measurement succeeded.
    if (write) {
        if (auto written = audio::write_report(*audio, *report); !written) {
            return std::unexpected(fmt::format("cannot write `{}`: {}",
                                               core::display(audio::sidecar_path(*audio)),
                                               os_message(written.error())));
        }
    }
    Row row;
    row.report = std::move(*report);
    // The title shown is the audio file's stem, not the title in the chart, so it is available for
    // a plain audio file too.
    row.title = core::lossy_utf8(audio->stem().native());
    return row;
}

// The gain is the smaller of what reaches the target and what the peak leaves room for, held
// within the limit on both sides. Were the target -14 and the ceiling -1, a song at -20 LUFS with
// a peak of -3 dBTP would want 6 dB but be allowed 2.
Gain gain_of(const audio::Report& report) {
    const audio::Measurement& m = report.measurement;
    if (!m.integrated_lufs) {
        return {};
    }
    const double wanted = target_lufs - *m.integrated_lufs;
    const double allowed = ceiling_dbtp - m.true_peak_dbtp;
    Gain gain;
    // An infinite loudness or peak would be clamped to a full-limit gain, so the default gain is
    // kept instead.
    if (std::isfinite(*m.integrated_lufs) && std::isfinite(m.true_peak_dbtp)) {
        gain.db = std::clamp(std::min(wanted, allowed), -gain_limit_db, gain_limit_db);
    }
    // Judged on the values before clamping and with a tolerance, so a song whose peak falls short
    // by a hair is not marked.
    gain.peak_limited = wanted > allowed + peak_tolerance_db;
    return gain;
}

std::string format_row(const Row& row) {
    const audio::Measurement& m = row.report.measurement;
    const audio::Quality& q = row.report.quality;
    const Gain gain = gain_of(row.report);
    // Cut first and padded after, so long and short titles fill the same number of code points.
    const std::string title =
        core::pad_right(core::first_code_points(row.title, title_width), title_width);
    const std::string lufs =
        m.integrated_lufs ? column(*m.integrated_lufs, 6) : std::string("   n/a");
    std::string notes;
    for (const audio::Issue& issue : q.issues) {
        if (!notes.empty()) {
            notes += "; ";
        }
        notes += issue.what;
    }
    if (notes.empty()) {
        notes = "\u2013";
    }
    return fmt::format("| {} | {} | {} | {} | {:>+5.1f}{} | {:5} | {} |\n", title, lufs,
                       column(m.loudness_range_lu.value_or(0.0), 5),
                       column(m.true_peak_dbtp, 6), gain.db,
                       gain.peak_limited ? " peak-limited" : "", audio::verdict_name(q.verdict),
                       notes);
}

void print_row(const Row& row, std::ostream& out) { out << format_row(row); }

std::uint8_t run(const fs::path& target, bool write, std::ostream& out, std::ostream& err) {
    // Printed before the measurement, so a failed run still leaves a table head on `out`.
    print_header(out);
    auto row = measure_one(target, write);
    if (!row) {
        err << row.error() << '\n';
        return 1;
    }
    print_row(*row, out);
    err << fmt::format("target {} LUFS, ceiling {} dBTP{}\n", core::display_f64(target_lufs),
                       core::display_f64(ceiling_dbtp), write ? "; sidecar written" : "");
    return 0;
}

std::uint8_t run_all(const fs::path& dir, bool write, std::ostream& out, std::ostream& err) {
    auto folders = core::song_folders(dir);
    if (!folders) {
        err << fmt::format("cannot list `{}`: {}\n", core::display(dir),
                           os_message(folders.error()));
        return 2;
    }
    print_header(out);
    std::vector<Row> rows;
    std::size_t failed = 0;
    for (const fs::path& folder : *folders) {
        // A failing folder is reported and counted, and the walk goes on. Each good row is printed
        // at once and kept for the summary.
        auto row = measure_one(folder, write);
        if (!row) {
            err << core::display(folder) << ": " << row.error() << '\n';
            ++failed;
            continue;
        }
        print_row(*row, out);
        rows.push_back(std::move(*row));
    }

    std::vector<double> as_files;
    std::vector<double> as_played;
    std::size_t peak_limited = 0;
    std::size_t verdicts[3] = {0, 0, 0};
    for (const Row& row : rows) {
        // The verdict serves as an index, so its values must run from 0 to 2 in the order good,
        // fair, poor that the summary prints. It is counted before the loudness test, so songs
        // without a loudness are in the quality line but not in the two averages.
        ++verdicts[static_cast<std::size_t>(row.report.quality.verdict)];
        const std::optional<double>& lufs = row.report.measurement.integrated_lufs;
        if (!lufs) {
            continue;
        }
        const Gain gain = gain_of(row.report);
        as_files.push_back(*lufs);
        // The loudness after the gain: a song at -20 with a gain of 2 is played at -18.
        as_played.push_back(*lufs + gain.db);
        peak_limited += gain.peak_limited ? 1 : 0;
    }
    // Keeps an empty list away from `stats_of`. The list can be empty even though rows were
    // printed, when none of them has an integrated loudness.
    if (as_files.empty()) {
        err << fmt::format("{} failed, nothing measured\n", failed);
    } else {
        err << fmt::format("{} songs measured, {} failed{}\n", rows.size(), failed,
                           write ? ", sidecars written" : "")
            << "as the files are: " << stats_text(stats_of(as_files)) << '\n'
            << "as the game plays them: " << stats_text(stats_of(as_played)) << "; "
            << peak_limited << " peak-limited\n"
            << fmt::format("quality: {} good, {} fair, {} poor\n", verdicts[0], verdicts[1],
                           verdicts[2]);
    }
    // A song without an integrated loudness still counts as measured.
    return rows.empty() ? 1 : 0;
}

} // namespace tavelark::cli::loudness
