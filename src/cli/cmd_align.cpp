/*
 * Runs one lyrics alignment and tells the user how it went. `run_align` packs the arguments into
 * job options and gives the job a progress callback that writes to the error stream. Afterwards it
 * either turns the job's error into a message and, through `status_of`, an exit status, or hands
 * the outcome to `report`, which writes to the output stream. The callback remembers the last
 * stage it saw, so a long run of progress events shrinks to at most one line per change of stage.
 */
#include "cli/commands.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "lyrics/job.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <utility>

namespace tavelark::cli {

namespace {

// A progress event's stage: the job's event and, for the aligner's own
// reports, which of them; the counts are not part of it.
using Stage = std::pair<std::size_t, std::size_t>;

// The variant indexes serve as the identity, so two reports that differ only in their counts
// compare equal. The 0 for other events cannot be mistaken for the aligner's first alternative,
// because the first index already differs.
Stage stage_of(const lyrics::JobProgress& report) {
    const auto* align = std::get_if<lyrics::job_progress::Align>(&report.event);
    return {report.event.index(), align != nullptr ? align->progress.index() : 0};
}

// Whether a report opens its stage: the aligner's resampling and aligning,
// and its listening before any window is done.
bool opens_stage(const lyrics::JobProgress& report) {
    const auto* align = std::get_if<lyrics::job_progress::Align>(&report.event);
    // The job's own events never open a stage, so they print nothing, though they still replace
    // the remembered stage in `run_align`.
    if (align == nullptr) {
        return false;
    }
    const auto* listening = std::get_if<lyrics::progress::Listening>(&align->progress);
    return listening == nullptr || listening->done == 0;
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a newly added kind. Until it gets a case, such a kind ends in the last return, with 1.
std::uint8_t status_of(lyrics::JobError::Kind kind) {
    using Kind = lyrics::JobError::Kind;
    switch (kind) {
    case Kind::Read:
    case Kind::NoWords:
    case Kind::NoStore:
    case Kind::NotInstalled:
    case Kind::Audio:
    case Kind::Stem:
    case Kind::Refused:
        return 2;
    case Kind::Ml:
    case Kind::Lyrics:
    case Kind::Cancelled:
    case Kind::Write:
        return 1;
    }
    return 1;
}

void report(std::ostream& out, const lyrics::JobOutcome& outcome, const AlignArgs& args) {
    const core::Outside path{outcome.output};
    // A kept file is no failure: `run_align` returns 0 in both cases.
    if (outcome.written) {
        out << fmt::format("wrote {}\n", path);
    } else {
        out << fmt::format("kept {} — the alignment already there outranks this one\n", path);
    }
    if (args.vocals) {
        out << fmt::format("  listened to {} ({})\n", core::Outside{*args.vocals},
                           core::Outside{args.separator});
    }
    const lyrics::AlignStats& stats = outcome.stats;
    out << fmt::format("  {} words ({} estimated), mean confidence {:.2f}, {} under {:.1f}; {} "
                       "frames in {}, {} pass(es)\n",
                       stats.words, stats.words_estimated, stats.mean_conf, stats.words_weak,
                       lyrics::weak_conf, stats.frames, core::display_duration(outcome.elapsed),
                       outcome.passes);
    out << fmt::format("  sound ends at {:.2f} s\n", outcome.sound_end_s);
    // Two levels of optional: without the outer one nothing is said about stamps; with the outer
    // but not the inner one, the stamps needed no mapping. With scale 1.0010 and offset +0.50, a
    // source stamp of 100 s becomes 100.6 s.
    if (outcome.warp) {
        if (const auto& warp = outcome.warp->warp) {
            out << fmt::format(
                "  the source's stamps were mapped by {:.4f} · t {:+.2f} s; {} line(s) beyond "
                "the sound\n",
                warp->scale, warp->offset_s, outcome.warp->unsung.size());
        } else {
            out << fmt::format(
                "  the source's stamps agree; {} line(s) lie beyond the sound and were dropped\n",
                outcome.warp->unsung.size());
        }
    }
    // The difference is aligned minus source, so a median of +0.120 means the aligned lines
    // typically start 0.12 s later than the source says.
    if (const auto& deltas = stats.deltas) {
        out << fmt::format("  against the source's {} line stamps: aligned − source median "
                           "{:+.3f} s, spread (MAD) {:.3f} s\n",
                           deltas->lines_compared, deltas->median_delta_s, deltas->mad_s);
    }
    if (const auto& gate = outcome.gate) {
        out << fmt::format("  gate: {}; {} words marked estimated, {} lines at line level\n",
                           lyrics::verdict_text(*gate), gate->words_estimated,
                           gate->lines_fallen_back);
    } else {
        out << "  raw: the confidence gate did not run\n";
    }
}

} // namespace

std::uint8_t run_align(const AlignArgs& args, const Env& env) {
    const lyrics::JobOptions options{
        .separator = args.separator,
        .out = args.out,
        .stores = core::DataStores::of(env.data_dir),
        .vocals = args.vocals,
        .gate = !args.raw,
        .keep_better = args.keep_better,
        .no_anchors = args.no_anchors,
    };
    // Nothing sets it: the command always runs its alignment to the end.
    const std::atomic<bool> cancel{false};
    // Lives outside the callback because it must outlast each call; it is empty at first, so the
    // first event always counts as a change.
    std::optional<Stage> last;
    const auto progress = [&](const lyrics::JobProgress& event) {
        const Stage stage = stage_of(event);
        if (last == stage) {
            return;
        }
        // Stored before the opening test, so a stage first seen midway, such as listening with 3
        // windows done, stays silent. Only the latest stage is kept, so one entered again after
        // another can print again.
        last = stage;
        if (opens_stage(event)) {
            env.err << event.label() << "…\n";
        }
    };
    auto outcome = lyrics::align_file_with(args.audio, args.lyrics, options,
                                           env.models.registry.wav2vec2_base_960h, env.model_store,
                                           progress, cancel, env.monotonic);
    if (!outcome) {
        const lyrics::JobError& error = outcome.error();
        // This kind gets its own text because a command can cure it; `error.name` fills both the
        // message and the command to type.
        if (error.kind == lyrics::JobError::Kind::NotInstalled) {
            env.err << fmt::format(
                "model `{}` is not installed — run `tavelark-cli models install {}` first\n",
                core::Outside{error.name}, core::Outside{error.name});
        } else {
            env.err << core::Outside{error.message()} << '\n';
        }
        return status_of(error.kind);
    }
    report(env.out, *outcome, args);
    return 0;
}

} // namespace tavelark::cli
