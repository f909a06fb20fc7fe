#include "audio/decode.hpp"
#include "audio/demo.hpp"
#include "audio/wav.hpp"
#include "chart/context.hpp"
#include "chart/io.hpp"
#include "cli/commands.hpp"
#include "core/data_stores.hpp"
#include "core/difficulty.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "meter/charting.hpp"
#include "meter/song.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <ostream>
#include <system_error>

namespace tavelark::cli {
namespace {

struct DemoSong {
    const char* stem;
    const char* title;
    const char* artist;
    audio::AudioData (*render)();
};

// Rendered in this order.
constexpr std::array<DemoSong, 2> demo_songs{{
    {"circuit-breaker", "Circuit Breaker", "The Null Pointers", audio::render_demo_song},
    {"solder-groove", "Solder Groove", "The Null Pointers", audio::render_groove_song},
}};

/// Analyses the written song at `wav`, charts it as `title` by `artist` to
/// `chart_path` with its note-context side file, and reports what was made.
/// Returns 2 when the song cannot be decoded or the chart or its side file
/// cannot be written (the report of a chart written still follows), 1 when
/// the chart fails its own validation (nothing is written), else 0.
std::uint8_t chart_song(const Path& wav, const std::string& title, const std::string& artist,
                        const Path& chart_path, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    const auto song = meter::analyze_song(
        wav, env.models.registry, env.model_store,
        [&err](const meter::AnalysisEvent& event) { err << core::Outside{event.line} << '\n'; });
    if (!song) {
        err << core::Outside{song.error().message()} << '\n';
        return 2;
    }

    const chart::GenerateMeta meta{title, artist, core::lossy_utf8(wav.filename().native())};
    const auto written =
        meter::write_generated_chart(*song, meta, chart_path, static_cast<long>(env.pid));
    if (!written) {
        // Its lines are escaped where they are made.
        err << written.error().message() << '\n';
        return written.error().kind == meter::ChartingError::Kind::Invalid ? 1 : 2;
    }
    if (written->context) {
        out << fmt::format("Context   `{}`\n", core::Outside{*written->context});
    } else {
        err << fmt::format("context sidecar not written: {}\n",
                           core::Outside{written->context.error().message()});
    }
    out << fmt::format("Generated `{}` \u2014 {:.1f} BPM, {:.0f} s\n", core::Outside{chart_path},
                       written->chart.song.bpm, song->analysis.duration_s);
    for (const chart::ChartDef& def : written->chart.charts) {
        out << fmt::format("  {:<8} {:>5} notes, {:>2} phrases\n", core::name(def.difficulty),
                           def.notes.size(), def.phrases.size());
    }
    // A file the demo set out to make and could not is a failed run.
    return written->context ? 0 : 2;
}

Path wav_of(const Path& out_dir, const DemoSong& song) {
    return out_dir / fmt::format("{}.wav", song.stem);
}

Path chart_of(const Path& out_dir, const DemoSong& song) {
    return out_dir / fmt::format("{}.chart.json", song.stem);
}

// Whether `path` may be written: never on a store of the data folder, nor
// inside one (the folder itself is made first). Says why not.
bool refused(const Path& path, const core::DataStores& stores, std::ostream& err) {
    const auto checked = Output(path).check({.stores = stores});
    if (!checked) {
        err << core::Outside{checked.error().message()} << '\n';
    }
    return !checked;
}

} // namespace

std::uint8_t run_demo(const DemoArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    // Every file is judged before the first is written.
    const core::DataStores stores = core::DataStores::of(env.data_dir);
    if (refused(args.out_dir, stores, err)) {
        return 2;
    }
    for (const DemoSong& song : demo_songs) {
        const Path chart = chart_of(args.out_dir, song);
        if (refused(wav_of(args.out_dir, song), stores, err) || refused(chart, stores, err) ||
            refused(chart::context_path(chart), stores, err)) {
            return 2;
        }
    }
    if (auto made = core::make_directories(args.out_dir); !made) {
        err << fmt::format("cannot create `{}`: {}\n", core::Outside{args.out_dir},
                           core::Outside{made.error().message()});
        return 2;
    }
    for (const DemoSong& song : demo_songs) {
        err << fmt::format("rendering \"{}\" by {}\u2026\n", song.title, song.artist);
        err.flush();
        const audio::AudioData rendered = song.render();
        const Path wav = wav_of(args.out_dir, song);
        const Path chart = chart_of(args.out_dir, song);
        const double duration_s = rendered.duration_s();
        if (const auto written =
                audio::write_mono_wav16(wav, rendered.samples, rendered.sample_rate, env.pid);
            !written) {
            err << fmt::format("cannot write `{}`: {}\n", core::Outside{wav},
                               core::Outside{written.error().message()});
            return 2;
        }
        out << fmt::format("Wrote `{}` ({:.0f} s)\n", core::Outside{wav}, duration_s);
        out.flush();
        // Charted from the written file, so the analysis hears exactly what was stored.
        if (const auto status = chart_song(wav, song.title, song.artist, chart, env); status != 0) {
            return status;
        }
    }
    return 0;
}

} // namespace tavelark::cli
