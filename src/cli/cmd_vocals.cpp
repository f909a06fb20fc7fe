/*
 * Produces or reports the vocal chart of one song or of each song folder under a path. For each
 * song the audio is hashed, and that hash decides whether the stored stem manifest and vocal chart
 * still belong to it. A status run only describes what it finds; a work run tries the cheapest
 * answer first: a current chart, a settled manifest, stems already kept, and last a fresh
 * separation. A song that fails is reported and counted, and the loop goes on to the next one.
 */
#include "audio/decode.hpp"
#include "audio/separate.hpp"
#include "audio/stems.hpp"
#include "audio/vocal_filing.hpp"
#include "audio/vocal_separation.hpp"
#include "chart/song_folder.hpp"
#include "chart/vocals.hpp"
#include "cli/commands.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace tavelark::cli {

namespace {

namespace fs = std::filesystem;
using audio::StemManifest;
using audio::StemState;
using Tag = audio::StemState::Tag;

// The song as the command names it: the last component of the path as
// typed (a trailing slash does not count), or the whole path when it does
// not end in a name ("a/." does not).
constexpr core::PathLabelRule song_label{.dot = core::PathLabelRule::Dot::NamesNothing,
                                         .unnamed = core::PathLabelRule::Unnamed::WholePath,
                                         .bytes = core::PathLabelRule::Bytes::Replaced};

// All three must match. A chart of another schema or pipeline version is stale even when the audio
// is the same, and so is one made from different audio bytes.
bool chart_is_current(const chart::VocalChartFile& chart, std::string_view hash) {
    return chart.schema == chart::vocals_schema &&
           chart.pipeline_version == chart::vocals_pipeline_version && chart.audio_sha256 == hash;
}

// Only the manifest's entries count here; the stem files themselves are not looked for on disk.
bool lists(const StemManifest& manifest, audio::StemKind kind) {
    return std::ranges::any_of(manifest.stems,
                               [&](const audio::StemFile& stem) { return stem.kind == kind; });
}

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid, and kept and fresh stems are analysed with the same settings.
const audio::SingingSettings& singing_settings() {
    static const audio::SingingSettings settings;
    return settings;
}

std::string status_line(const std::string& label, const std::string& hash,
                        const std::optional<StemManifest>& manifest,
                        const std::optional<chart::VocalChartFile>& chart) {
    std::string stems = "not separated";
    std::size_t kept = 0;
    bool queued = false;
    bool current = false;
    if (manifest) {
        current = manifest->is_current_for(hash);
        stems = current ? std::string(manifest->state.label())
                        : fmt::format("{} (stale)", manifest->state.label());
        // Counts vocals and instrumental once each, so the figure runs from 0 to 2 however many
        // stems the manifest lists. Stale stems are counted too.
        kept = (lists(*manifest, audio::StemKind::Vocals) ? 1 : 0) +
               (lists(*manifest, audio::StemKind::Instrumental) ? 1 : 0);
    }
    const bool can_separate = audio::available();
    // A missing, stale or waiting separation is queued only when the separator is available. A
    // current manifest in another state is queued only after a failure marked retryable.
    if (!manifest || !current || manifest->state.tag == Tag::NeedsSeparator) {
        queued = can_separate;
    } else if (manifest->state.tag == Tag::Failed && manifest->state.retryable) {
        queued = true;
    }
    std::string chart_text = "none";
    if (chart) {
        chart_text = chart_is_current(*chart, hash)
                         ? fmt::format("{} notes", chart->note_count())
                         : fmt::format("{} notes (stale)", chart->note_count());
    }
    return fmt::format("{}: stems {}, {} kept, chart {}{}", label, stems, kept, chart_text,
                       queued ? ", queued" : "");
}

// One song's line, or its failure message.
std::expected<std::string, std::string> work_song(const fs::path& song, const std::string& label,
                                                  const VocalsArgs& args, const fs::path& temp_base,
                                                  std::int64_t pid) {
    const auto audio_path = chart::song_audio(song);
    if (!audio_path) {
        return std::unexpected(audio_path.error().message());
    }
    // The hash is needed before anything else can be judged, since it is the test of both the
    // manifest and the chart; a song whose audio cannot be hashed therefore fails in a status run
    // as well.
    const auto hash = core::sha256_file(*audio_path, audio::audio_file_size_limit);
    if (!hash) {
        return std::unexpected(
            fmt::format("cannot hash the audio: {}", hash.error().error_code().message()));
    }
    const auto manifest = audio::read_manifest(*audio_path);
    std::optional<chart::VocalChartFile> chart;
    // A vocal chart that does not load is treated as absent, so an unreadable one leads to new
    // work instead of failing the song.
    if (auto loaded = chart::load_vocals(chart::vocals_path(*audio_path))) {
        chart = std::move(*loaded);
    }
    if (args.status) {
        return status_line(label, *hash, manifest, chart);
    }
    if (chart && chart_is_current(*chart, *hash) && !args.force) {
        return fmt::format("{}: already charted ({} notes)", label, chart->note_count());
    }
    // Reached when there is no current chart. A settled outcome for the same audio stops the work
    // here, so repeated runs over a library do not redo it unless forced.
    if (manifest && manifest->is_current_for(*hash) && manifest->state.is_settled() &&
        !args.force) {
        return fmt::format("{}: {} (settled; --force to re-run)", label, manifest->state.label());
    }
    // Kept stems spare the song a separation. This step does not ask about --force, so a forced
    // run also analyses kept stems first and separates afresh only when this call yields nothing.
    if (auto kept = audio::analyze_existing_stems(*audio_path, singing_settings())) {
        auto line = audio::vocal_filing::file_it(*audio_path, label, std::move(*kept));
        if (!line) {
            return line;
        }
        return fmt::format("{} [kept stems]", *line);
    }
    const audio::AfreshOptions options{
        .label = label, .temp_base = temp_base, .pid = pid, .settings = singing_settings()};
    return audio::vocal_filing::file_it(*audio_path, label,
                                        audio::separate_afresh(*audio_path, options));
}

} // namespace

std::uint8_t run_vocals(const VocalsArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    std::vector<fs::path> songs;
    if (args.all) {
        songs = audio::vocal_filing::folders(args.path);
        // Sorted so that the order of the output does not depend on how the folders were found.
        std::ranges::sort(songs);
        if (songs.empty()) {
            err << fmt::format("no song folders under `{}`\n", core::Outside{args.path});
            return 1;
        }
    } else {
        songs.push_back(args.path);
    }
    // A status run needs no separator and passes. A work run without it stops before the loop, so
    // no song is touched.
    if (!args.status && !audio::available()) {
        out << fmt::format("{} is not installed - `pipx install {}`\n", audio::separator_program,
                           audio::separator_program);
        out << "nothing was analysed; the songs are unchanged and still playable.\n";
        return 1;
    }
    const fs::path temp_base = temporary_folder(env);
    std::size_t failures = 0;
    for (const fs::path& song : songs) {
        const std::string label = core::path_label(song.native(), song_label);
        const auto result = work_song(song, label, args, temp_base, env.pid);
        if (result) {
            out << core::Outside{*result} << '\n';
        } else {
            err << core::Outside{label} << ": " << core::Outside{result.error()} << '\n';
            ++failures;
        }
        // Flushed after each song, so that its line is visible while the next one, which may need
        // a long separation, is being worked on.
        out.flush();
    }
    if (songs.size() > 1) {
        out << fmt::format("\n{} song(s), {} could not be read\n", songs.size(), failures);
    }
    // One failed song is enough for status 1, even when the others succeeded.
    return failures > 0 ? 1 : 0;
}

} // namespace tavelark::cli
