/*
 * Carries one song and its lyrics through reading, model loading, decoding, hashing, aligning and
 * gating, then writes the word timings or keeps the file already there. Each step hands its result
 * to the next and returns at the first failure as a `JobError`, whose kind decides which of its
 * other fields the message uses. The output path passes a guard that also covers its temporary
 * file, and the writer accepts only a path so checked. The remaining functions turn progress
 * events, errors and verdicts into text for people.
 */
#include "lyrics/job.hpp"

#include "audio/decode.hpp"
#include "chart/lyrics.hpp"
#include "core/fs.hpp"
#include "core/overloaded.hpp"
#include "core/replace.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "ml/runtime.hpp"
#include "ml/store.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace tavelark::lyrics {

namespace fs = std::filesystem;

namespace {

// Fills only the fields most kinds share. Callers that need `name`, `ml` or `lyrics` set them on
// the returned value before passing it on.
JobError error_of(JobError::Kind kind, fs::path path = {}, std::string detail = {}) {
    return JobError{.kind = kind, .path = std::move(path), .detail = std::move(detail)};
}

// Whether every number the file would hold is finite: the writer turns any
// other into null, which no reader of the file accepts.
bool is_finite(const GateReport& report) {
    // An absent value counts as finite, since there is no number to check. The cast to double lets
    // one lambda serve optionals of different number types.
    const auto finite = [](const auto& value) {
        return !value || std::isfinite(static_cast<double>(*value));
    };
    // Stays true for verdicts not tested below. A new verdict that carries numbers needs its own
    // branch here, or its numbers go unchecked.
    bool verdict_finite = true;
    if (const auto* shifted = std::get_if<verdict::ShiftedMaster>(&report.verdict)) {
        verdict_finite = std::isfinite(shifted->offset_s);
    } else if (const auto* stretched = std::get_if<verdict::Stretched>(&report.verdict)) {
        verdict_finite = std::isfinite(stretched->scale) && std::isfinite(stretched->offset_s);
    }
    return verdict_finite && finite(report.consensus) && finite(report.median_delta_s) &&
           finite(report.mad_s) && finite(report.letters_per_s);
}

// Walks every number from the gate report down to the start and end of each character, stopping at
// the first bad one. `write_alignment` relies on this before it touches the disk, so a new
// floating-point field in the alignment has to be added here too.
bool is_finite(const Alignment& alignment) {
    if (alignment.gate && !is_finite(*alignment.gate)) {
        return false;
    }
    for (const AlignedLine& line : alignment.lines) {
        if (!std::isfinite(line.start_s) || !std::isfinite(line.end_s)) {
            return false;
        }
        for (const AlignedWord& word : line.words) {
            if (!std::isfinite(word.start_s) || !std::isfinite(word.end_s) ||
                !std::isfinite(word.conf)) {
                return false;
            }
            for (const auto& [start, end] : word.chars) {
                if (!std::isfinite(start) || !std::isfinite(end)) {
                    return false;
                }
            }
        }
    }
    return true;
}

// A higher rank wins in `existing_outranks`, and equal ranks fall through to the letters per
// second. There is no catch-all lambda, so a verdict type added to the variant does not compile
// until it is given a rank.
int rank(const Verdict& verdict) {
    return std::visit(core::Overloaded{
                          [](const verdict::Failed&) { return 0; },
                          [](const verdict::NoReference&) { return 1; },
                          [](const verdict::DifferentEdit&) { return 1; },
                          [](const verdict::SameMaster&) { return 2; },
                          [](const verdict::ShiftedMaster&) { return 2; },
                          [](const verdict::Stretched&) { return 2; },
                      },
                      verdict);
}

// File names may hold bytes that are not valid UTF-8. The result goes into the default output name
// and the source text, so it can differ from the name on disk and must not be used to open the
// file.
std::string lossy_name(const fs::path& name) {
    return core::lossy_utf8(name.native());
}

} // namespace

std::string JobProgress::label() const {
    return std::visit(
        core::Overloaded{
            [](const job_progress::LoadingModel&) -> std::string { return "loading the model"; },
            [](const job_progress::Decoding&) -> std::string { return "decoding"; },
            [](const job_progress::Checking&) -> std::string { return "checking"; },
            [](const job_progress::Align& align) -> std::string {
                // An `Align` event wraps the line aligner's own progress, so a second visit is
                // needed to reach the stage inside it.
                return std::visit(
                    core::Overloaded{
                        [](const progress::Resampling&) -> std::string { return "resampling"; },
                        [](const progress::Listening& l) -> std::string {
                            return fmt::format("listening {}/{}", l.done, l.total);
                        },
                        [](const progress::Aligning&) -> std::string { return "aligning"; },
                    },
                    align.progress);
            },
        },
        event);
}

// Each kind reads only its own fields, so whoever builds the error must have set them:
// `NotInstalled` without `name` would print an empty pair of backquotes.
std::string JobError::message() const {
    switch (kind) {
    case Kind::Read:
        return fmt::format("cannot read `{}`: {}", core::display(path), detail);
    case Kind::NoWords:
        return fmt::format("`{}` holds no words the model has letters for", core::display(path));
    case Kind::NoStore:
        return ml::MlError::no_store().message();
    case Kind::NotInstalled:
        return fmt::format("model `{}` is not installed", name);
    case Kind::Ml:
        return ml.message();
    // The detail is already a whole message here, from the decoder or from the hashing step, so no
    // path is added.
    case Kind::Audio:
        return detail;
    case Kind::Stem:
        return fmt::format("cannot decode the stem `{}`: {}", core::display(path), detail);
    case Kind::Lyrics:
        return lyrics.message();
    case Kind::Cancelled:
        return "alignment cancelled";
    // Both kinds read the same to the user; they differ only so that callers can tell a data store
    // from another write failure.
    case Kind::Write:
    case Kind::Refused:
        return fmt::format("cannot write `{}`: {}", core::display(path), detail);
    }
    // Reached only if `kind` holds a value that is none of the enumerators.
    return {};
}

fs::path default_output(const fs::path& song) {
    const fs::path name = song.filename();
    std::string stem = "song";
    // `filename()` gives "." and ".." back as names, and an empty one for a path ending in a
    // slash. All three fall back to "song", so "a/.." gives "a/song.words.json".
    if (!name.empty() && name != "." && name != "..") {
        const std::string& text = name.native();
        const std::size_t dot = text.rfind('.');
        // Only the last extension goes: "live.v2.flac" gives "live.v2.words.json". A dot at
        // position 0 does not count as an extension, so ".hidden" gives ".hidden.words.json".
        stem = lossy_name(dot == std::string::npos || dot == 0 ? text : text.substr(0, dot));
    }
    return song.parent_path() / (stem + ".words.json");
}

fs::path temporary_output(const fs::path& output) {
    fs::path temp = output;
    // Only the last extension is replaced: "song.words.json" becomes "song.words.json.part", and
    // "out.txt" becomes "out.json.part". The folder stays the same, so the final rename does not
    // cross directories.
    temp.replace_extension("json.part");
    return temp;
}

bool existing_outranks(const std::optional<Alignment>& existing, const GateReport& fresh) {
    // Without an earlier gate report there is nothing to compare, so the new alignment wins.
    if (!existing || !existing->gate) {
        return false;
    }
    const int old_rank = rank(existing->gate->verdict);
    const int new_rank = rank(fresh.verdict);
    // Rank decides before letters are looked at: an old `SameMaster` (2) stays against a new
    // `NoReference` (1), however many letters per second the new one has.
    if (old_rank != new_rank) {
        return old_rank > new_rank;
    }
    // With both values absent the test below compares 0 with 0 and the old file stays. An old 12.0
    // gives way to a new 12.5.
    const float old_letters = existing->gate->letters_per_s.value_or(0.0F);
    const float new_letters = fresh.letters_per_s.value_or(0.0F);
    // Equal values keep the existing file, and so does NaN on either side.
    return !(new_letters > old_letters);
}

namespace {

// The files a word-timing file must never replace, in the order a refusal
// names them.
chart::RunInputs read_files(const JobInputs& inputs) {
    // Each `what` finishes the sentence "it is ..." that `check_output` builds, so it has to read
    // as a noun phrase.
    chart::RunInputs read{.stores = inputs.stores,
                          .files = {{.path = inputs.song, .what = "the song being aligned"},
                                    {.path = inputs.lyrics, .what = "the lyrics being aligned"}}};
    if (inputs.stem) {
        read.files.push_back({.path = *inputs.stem, .what = "the vocal stem being listened to"});
    }
    return read;
}

// A refusal caused by a data store becomes `Refused`; one caused by an input or a chart name is a
// plain `Write`.
JobError::Kind refusal_kind(const chart::OutputRefusal& refusal) {
    return refusal.store ? JobError::Kind::Refused : JobError::Kind::Write;
}

} // namespace

// Checks two paths against the same inputs, the output and then its temporary file. With output
// "a.json" and lyrics "a.json.part", the output itself passes but the temporary file is the
// lyrics, so the job is refused.
std::expected<chart::CheckedOutput, JobError> check_output(const chart::OutputArg& output,
                                                           const JobInputs& inputs) {
    // The temporary file is written first: it must not replace an input
    // either.
    const chart::RunInputs read = read_files(inputs);
    auto checked = output.check(read);
    if (checked) {
        const auto temp = chart::OutputArg(temporary_output(checked->path())).check(read);
        if (!temp) {
            // The error names the output the user knows, not the temporary file that caused the
            // refusal.
            return std::unexpected(error_of(refusal_kind(temp.error()), checked->path(),
                                            "it is " + temp.error().what));
        }
        return std::move(*checked);
    }
    // No checked path exists in this branch, so the path comes from the refusal itself.
    return std::unexpected(error_of(refusal_kind(checked.error()), checked.error().output,
                                    "it is " + checked.error().what));
}

std::expected<void, JobError> write_alignment(const Alignment& alignment,
                                              const chart::CheckedOutput& output) {
    const std::string text = alignment.to_json();
    // The text is built by now but nothing has been written, so a refusal here leaves both the
    // output and the temporary file untouched.
    if (!is_finite(alignment)) {
        return std::unexpected(error_of(JobError::Kind::Write, output.path(),
                                        "the alignment holds a number that is not finite"));
    }
    const fs::path temp = temporary_output(output.path());
    if (auto written = core::replace_keeping_temporary(output.path(), temp, text); !written) {
        return std::unexpected(
            error_of(JobError::Kind::Write, output.path(), written.error().message()));
    }
    return {};
}

// The steps run in a fixed order, which decides the error reported when several things are wrong:
// unusable lyrics are reported before a missing store, and both before a song that does not
// decode. `progress` is called without a test, so it must hold a callable; an empty
// `std::function` would throw.
std::expected<JobOutcome, JobError>
align_file_with(const fs::path& song, const fs::path& lyrics, const JobOptions& options,
                const ml::ModelSpec& model, const std::optional<ml::ModelStore>& store,
                const std::function<void(const JobProgress&)>& progress,
                const std::atomic<bool>& cancel, const core::MonotonicClock& clock) {
    // Sent before the lyrics are read, so even a job that fails on its lyrics reports this stage
    // first.
    progress({job_progress::LoadingModel{}});

    auto text = chart::read_lyrics_text(lyrics, lyrics_size_limit);
    if (!text) {
        return std::unexpected(error_of(JobError::Kind::Read, lyrics, text.error().message()));
    }
    const Transcript transcript = Transcript::parse(*text);
    // Lyrics can have lines and words and still no tokens, for example when they hold only digits.
    // Stopping here spares the model load.
    if (transcript.tokens().empty()) {
        return std::unexpected(error_of(JobError::Kind::NoWords, lyrics));
    }

    if (!store) {
        return std::unexpected(error_of(JobError::Kind::NoStore));
    }
    ml::Runtime runtime;
    auto loaded = runtime.load(*store, model);
    if (!loaded) {
        // Split from the other model errors so that a caller can recognise a model that is not
        // installed and has its name at hand.
        if (loaded.error().kind == ml::MlError::Kind::NotInstalled) {
            JobError error = error_of(JobError::Kind::NotInstalled);
            error.name = loaded.error().name;
            return std::unexpected(std::move(error));
        }
        JobError error = error_of(JobError::Kind::Ml);
        error.ml = std::move(loaded.error());
        return std::unexpected(std::move(error));
    }
    // Relaxed order is enough, because nothing else is read on the strength of this flag. A cancel
    // that arrives during the decoding or hashing below takes effect once the line aligner looks
    // at the flag.
    if (cancel.load(std::memory_order_relaxed)) {
        return std::unexpected(error_of(JobError::Kind::Cancelled));
    }

    progress({job_progress::Decoding{}});
    auto audio = audio::decode_file(song);
    if (!audio) {
        return std::unexpected(error_of(JobError::Kind::Audio, {}, audio.error().message()));
    }
    // Stays empty without a vocal stem, and that emptiness later selects both the null pointer for
    // the aligner and the separator "none".
    std::optional<audio::AudioData> stem;
    if (options.vocals) {
        auto decoded = audio::decode_file(*options.vocals);
        if (!decoded) {
            return std::unexpected(
                error_of(JobError::Kind::Stem, *options.vocals, decoded.error().message()));
        }
        stem = std::move(*decoded);
    }
    // Hashes the bytes of the song file, not the decoded samples, and does so for the song even
    // when a stem is listened to.
    auto digest = core::sha256_file(song, audio::audio_file_size_limit);
    if (!digest) {
        return std::unexpected(error_of(
            JobError::Kind::Audio, {},
            fmt::format("cannot hash `{}`: {}", core::display(song), digest.error().message())));
    }

    // `options.separator` counts only when there is a stem; its default "external" would otherwise
    // claim a separation that did not happen.
    Source source{
        .text = "file:" + lossy_name(lyrics.filename()),
        .separator = stem ? options.separator : std::string("none"),
        .aligner = {},
    };
    // The two clock readings enclose only the aligner call, so `elapsed` leaves out model loading,
    // decoding and hashing.
    const std::chrono::nanoseconds started = clock();
    // `digest` and `source` are moved from here and must not be read afterwards. An absent anchor
    // setting asks for alignment not confined to the line stamps.
    auto aligned = align_with(
        *audio, stem ? &*stem : nullptr, std::move(*digest), transcript, std::move(source), runtime,
        *loaded,
        options.no_anchors ? std::nullopt : std::optional<AnchorSettings>(job_anchor_settings),
        [&](const Progress& event) { progress({job_progress::Align{event}}); }, cancel);
    const std::chrono::nanoseconds elapsed = clock() - started;
    if (!aligned) {
        // Gives a cancel inside the aligner the same kind as the one caught after the model load,
        // so callers have a single case to handle.
        if (aligned.error().is_cancelled()) {
            return std::unexpected(error_of(JobError::Kind::Cancelled));
        }
        JobError error = error_of(JobError::Kind::Lyrics);
        error.lyrics = std::move(aligned.error());
        return std::unexpected(std::move(error));
    }

    progress({job_progress::Checking{}});
    JobOutcome outcome;
    outcome.stats = aligned->stats;
    outcome.warp = aligned->warp;
    outcome.elapsed = elapsed;
    outcome.sound_end_s = sound_end_s(*audio);
    outcome.passes = aligned->passes;
    // A reference, not a copy, so the gate and the writer below work on the same object.
    Alignment& alignment = aligned->alignment;
    // With the gate off, `outcome.gate` stays empty, and `keep_better` then has no effect because
    // there is no report to compare.
    if (options.gate) {
        outcome.gate = gate(alignment, transcript, aligned->evidence, aligned->warp, GateSettings{},
                            outcome.sound_end_s);
    }

    // The output is checked after the alignment, right before the existing file is read and the
    // new one written.
    const JobInputs inputs{song, lyrics, options.vocals, options.stores};
    const auto output =
        check_output(options.out ? *options.out : chart::OutputArg(default_output(song)), inputs);
    if (!output) {
        return std::unexpected(output.error());
    }
    outcome.output = output->path();
    if (options.keep_better && outcome.gate) {
        // A file that is missing, unreadable or not a valid alignment leaves nothing to keep, so
        // the job goes on and writes.
        if (auto existing_text = chart::read_lyrics_text(outcome.output, timing_size_limit)) {
            std::optional<Alignment> existing;
            if (auto parsed = Alignment::from_json(*existing_text)) {
                existing = std::move(*parsed);
            }
            // Keeping the old file is a success, not an error: `output` still names that file and
            // `written` is false.
            if (existing_outranks(existing, *outcome.gate)) {
                outcome.written = false;
                return outcome;
            }
        }
    }

    if (auto written = write_alignment(alignment, *output); !written) {
        return std::unexpected(std::move(written.error()));
    }
    outcome.written = true;
    return outcome;
}

// Offsets are printed with their sign, so 0.5 appears as "+0.50 s".
std::string verdict_text(const GateReport& report) {
    std::string text = std::visit(
        core::Overloaded{
            [](const verdict::NoReference&) -> std::string {
                return "no line stamps to compare against";
            },
            [](const verdict::SameMaster&) -> std::string { return "same master as the source"; },
            [](const verdict::ShiftedMaster& v) -> std::string {
                return fmt::format("same edit, another master: source is {:+.2f} s off",
                                   v.offset_s);
            },
            [](const verdict::DifferentEdit&) -> std::string {
                return "a different edit: the source's stamps are not this file's";
            },
            [](const verdict::Failed&) -> std::string {
                return "alignment FAILED — every line falls back to the source's stamps";
            },
            [&](const verdict::Stretched& v) -> std::string {
                return fmt::format("another edit of this performance: the source's stamps map "
                                   "by {:.4f} · t {:+.2f} s; {} unsung line(s) dropped",
                                   v.scale, v.offset_s, report.lines_unsung);
            },
        },
        report.verdict);
    // The stretched text already gives the count, even when it is zero, so adding it here would
    // say it twice.
    if (!std::holds_alternative<verdict::Stretched>(report.verdict) && report.lines_unsung > 0) {
        text += fmt::format("; {} unsung line(s) dropped", report.lines_unsung);
    }
    return text;
}

} // namespace tavelark::lyrics
