/*
 * Takes song folders one after another through finding the audio, choosing the stem or the mix,
 * transcribing it and saving the notes as a side file. `transcribe_folders` makes the checks that
 * concern the whole run, then calls `one` for each folder with a shared `Run`. A folder's failure
 * travels up as a `FolderError` value and becomes a `Failed` event, while cancellation travels as
 * an empty optional and ends the job. The notes are rounded first and checked afterwards, so that
 * the check sees what will be saved.
 */
#include "poly/job.hpp"

#include "audio/decode.hpp"
#include "audio/separate.hpp"
#include "chart/classic/chords.hpp"
#include "chart/classic/ladder.hpp"
#include "chart/io.hpp"
#include "chart/song_folder.hpp"
#include "chart/twin.hpp"
#include "core/fs.hpp"
#include "core/song_folders.hpp"
#include "core/text.hpp"
#include "ml/runtime.hpp"
#include "poly/transcribe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <system_error>
#include <utility>

namespace tavelark::poly {

namespace {

namespace fs = std::filesystem;

// The stem the separator is asked for in two-stem mode: what is left once
// bass, drums and voice are taken out.
constexpr std::string_view other_stem = "other";

using Listener = std::function<void(const Progress&)>;

// What every folder of a run shares.
struct Run {
    // Apart from the runtime, the members refer to what `transcribe_folders` was given, so a `Run`
    // must not outlive that call. The runtime is held by value, one for all folders.
    const JobOptions& options;
    const ml::ModelStore& store;
    const ml::ModelSpec& spec;
    ml::Runtime runtime;
    const Listener& progress;
    const std::atomic<bool>& cancel;
    const core::MonotonicClock& clock;
};

// The audio to transcribe and what it is.
struct Source {
    audio::AudioData audio;
    // Goes into the side file as its source and into the `Written` line.
    std::string label;
};

FolderError folder_error(FolderError::Kind kind, std::string detail) {
    return FolderError{.kind = kind, .detail = std::move(detail)};
}

// The song's "other" stem, separated in a folder of this run's own inside
// the user's private scratch folder, which goes again whatever happened.
std::expected<audio::AudioData, FolderError>
separated_other(const fs::path& audio_path, const std::string& label, const Run& run) {
    using Kind = FolderError::Kind;
    // This decoding feeds the separator only; the audio returned is decoded from the stem file
    // further down. A failure here is reported as `Decode`, one there as `Stem`.
    const auto song = audio::decode_file_channels(audio_path);
    if (!song) {
        return std::unexpected(folder_error(Kind::Decode, song.error().message()));
    }
    run.progress({job_progress::Separating{}});
    // The scratch object has to live until the stem is decoded, since the separated files go with
    // it. That is why the function returns the audio and not a path to it.
    const auto scratch =
        audio::SeparationScratch::create(run.options.temp_base, "tavelark-poly", label);
    if (!scratch) {
        return std::unexpected(folder_error(Kind::Scratch, scratch.error()));
    }
    const auto separation =
        audio::separate(*song, scratch->separation_dir(), other_stem, run.options.pid);
    if (!separation) {
        return std::unexpected(folder_error(Kind::Separate, separation.error().message()));
    }
    // The separator's file is found by the stem name it was asked for: `other.wav` in the
    // separation's folder.
    auto decoded = audio::decode_file(separation->dir / fmt::format("{}.wav", other_stem));
    if (!decoded) {
        return std::unexpected(folder_error(Kind::Stem, decoded.error().message()));
    }
    return std::move(*decoded);
}

std::expected<Source, FolderError> source_of(const Run& run, const fs::path& audio_path,
                                             const std::string& label) {
    run.progress({job_progress::Decoding{}});
    // With `mix` the separator is not called, no scratch folder is made and no `Separating` event
    // is sent.
    if (run.options.mix) {
        auto mix = audio::decode_file(audio_path);
        if (!mix) {
            return std::unexpected(folder_error(FolderError::Kind::Decode, mix.error().message()));
        }
        return Source{std::move(*mix), "mix"};
    }
    auto stem = separated_other(audio_path, label, run);
    if (!stem) {
        return std::unexpected(std::move(stem.error()));
    }
    return Source{std::move(*stem), fmt::format("other stem ({})", audio::separator_model)};
}

// Times to the millisecond and amplitudes to 0.001, halves away from zero.
chart::PolyFile side_file(const Transcribed& heard, std::string source) {
    chart::PolyFile file;
    file.model = heard.model;
    file.model_sha256 = heard.model_sha256;
    file.source = std::move(source);
    file.notes.reserve(heard.notes.size());
    for (const PolyNote& note : heard.notes) {
        // A start of 1.23456 s becomes 1234.56, then 1235, then 1.235 s. Start and end are rounded
        // apart, but they cannot meet: the shortest note has 12 frames, about 0.129 s even where a
        // block offset falls inside it.
        file.notes.push_back(chart::PolyNote{
            .start_s = std::round(note.start_s * 1000.0) / 1000.0,
            .end_s = std::round(note.end_s * 1000.0) / 1000.0,
            .midi = note.midi,
            .amplitude = std::round(note.amplitude * 1000.0F) / 1000.0F,
        });
    }
    return file;
}

// Cancellation arrives as an `Ml` error of kind `Cancelled`, so both levels have to be looked at.
// Without this test a cancelled folder would be reported as a failed transcription and the run
// would go on.
bool is_cancelled(const PolyError& error) {
    return error.kind == PolyError::Kind::Ml && error.ml.kind == ml::MlError::Kind::Cancelled;
}

// What became of one folder: its skip or success event, or why it failed;
// nothing when the run was cancelled.
using FolderResult = std::variant<job_progress::Skipped, job_progress::Written, FolderError>;

// Works from cheap to costly: the audio's path, the side file's presence, then decoding, network
// and saving. Each failing step returns at once with its own kind, so nothing is written unless
// all the steps before the save succeeded.
std::optional<FolderResult> one(Run& run, const fs::path& folder) {
    using Kind = FolderError::Kind;
    const std::string label = core::path_label(folder.native(), label_rule);
    const auto audio_path = chart::song_audio(folder);
    if (!audio_path) {
        return folder_error(Kind::Audio, audio_path.error().message());
    }
    // The side file's path is derived from the audio's, so the audio must be found first; a folder
    // without usable audio fails even when an old side file lies in it.
    const fs::path side = chart::poly_path(*audio_path);
    const std::string side_name = core::path_label(side.native(), label_rule);
    std::error_code ec;
    // The overload with `ec` does not throw. When the state cannot be read the answer is false,
    // and the folder is transcribed instead of skipped.
    if (fs::is_regular_file(side, ec) && !run.options.force) {
        return job_progress::Skipped{.folder = folder, .label = label, .side_name = side_name};
    }
    const std::chrono::nanoseconds started = run.clock();

    // The cancel flag is not passed to this step; one set during decoding or separation takes
    // effect before the network's first window.
    auto source = source_of(run, *audio_path, label);
    if (!source) {
        return std::move(source.error());
    }
    const auto heard = transcribe(
        run.runtime, run.store, run.spec, source->audio,
        [&run](std::uint64_t done, std::uint64_t total) {
            run.progress({job_progress::Transcribing{.done = done, .total = total}});
        },
        run.cancel);
    if (!heard) {
        if (is_cancelled(heard.error())) {
            return std::nullopt;
        }
        return folder_error(Kind::Transcribe, heard.error().message());
    }
    const chart::PolyFile file = side_file(*heard, source->label);
    // Checked before the save, so with `force` a refused transcription leaves the old side file in
    // place.
    if (const auto problem = chart::problem(file)) {
        return folder_error(Kind::NotSane, *problem);
    }
    run.progress({job_progress::Writing{}});
    if (const auto saved = chart::save_poly(side, file); !saved) {
        return folder_error(Kind::Save, saved.error().message());
    }
    // Taken before `evidence_line` runs, so loading the chart does not count towards the time. The
    // `fmax` below keeps a clock that steps back from giving a negative time.
    const std::chrono::duration<double> elapsed = run.clock() - started;
    return job_progress::Written{
        .folder = folder,
        .label = label,
        .notes = file.notes.size(),
        .source = source->label,
        .elapsed_s = std::fmax(0.0, elapsed.count()),
        .side_name = side_name,
        .evidence = evidence_line(folder, file),
    };
}

// Leaves the other fields at their defaults; the caller fills in those its kind prints.
JobError job_error(JobError::Kind kind) {
    JobError error;
    error.kind = kind;
    return error;
}

} // namespace

// `Audio` and `Save` details are already whole messages, so they get no prefix. The switch has no
// default, which lets the compiler warn about a new kind; the last return is for values outside
// the enum.
std::string FolderError::message() const {
    switch (kind) {
    case Kind::Audio:
    case Kind::Save:
        return detail;
    case Kind::Decode:
        return fmt::format("cannot decode: {}", detail);
    case Kind::Scratch:
        return fmt::format("cannot separate: creating the scratch directory: {}", detail);
    case Kind::Separate:
        return fmt::format("cannot separate: {}", detail);
    case Kind::Stem:
        return fmt::format("cannot read the stem: {}", detail);
    case Kind::Transcribe:
        return fmt::format("cannot transcribe: {}", detail);
    case Kind::NotSane:
        return fmt::format("the transcription is not sane: {}", detail);
    }
    return {};
}

std::string job_progress::Skipped::line() const {
    return fmt::format("{}: already has `{}`", label, side_name);
}

// The evidence follows the closing backtick without a space because it is either empty or brings
// its own "; ". Seconds are printed whole: 12.6 gives "13 s".
std::string job_progress::Written::line() const {
    return fmt::format("{}: {} notes from the {} in {:.0f} s \u2192 `{}`{}", label, notes, source,
                       elapsed_s, side_name, evidence);
}

std::string JobError::message() const {
    switch (kind) {
    case Kind::NoStore:
        return ml::MlError::no_store().message();
    case Kind::NotInstalled:
    case Kind::Damaged:
        // Megabytes are decimal: 2,500,000 bytes print as "2.5 MB".
        return fmt::format("`{}` is {} \u2014 `tavelark-cli models install {}` ({:.1f} MB, {})",
                           name, kind == Kind::Damaged ? "damaged" : "not installed", name,
                           static_cast<double>(size) / 1e6, license);
    case Kind::NoSeparator:
        return fmt::format("{} is not installed \u2014 `pipx install {}`, or `--mix` to transcribe "
                           "the mix (bass, keys and voice will read as chord tones there)",
                           audio::separator_program, audio::separator_program);
    case Kind::List:
        return fmt::format("cannot list `{}`: {}", core::display(path), os.message());
    case Kind::Cancelled:
        return "transcription cancelled";
    }
    return {};
}

std::expected<Outcome, JobError>
transcribe_folders(const fs::path& folder, const JobOptions& options, const ml::ModelSpec& model,
                   const std::optional<ml::ModelStore>& store,
                   const std::function<void(const Progress&)>& progress,
                   const std::atomic<bool>& cancel, const core::MonotonicClock& clock) {
    if (!store) {
        return std::unexpected(job_error(JobError::Kind::NoStore));
    }
    // Any state but `Installed` stops the run. Only `Damaged` keeps its own wording; whatever else
    // the store reports is shown as not installed.
    if (const auto state = store->status(model).kind; state != ml::ModelStatus::Kind::Installed) {
        JobError error =
            job_error(state == ml::ModelStatus::Kind::Damaged ? JobError::Kind::Damaged
                                                              : JobError::Kind::NotInstalled);
        error.name = model.name;
        error.size = model.size;
        error.license = model.license;
        return std::unexpected(std::move(error));
    }
    // The order of the test matters: with `mix` the separator is not even looked for.
    if (!options.mix && !audio::available()) {
        return std::unexpected(job_error(JobError::Kind::NoSeparator));
    }
    std::vector<fs::path> folders;
    // The list is taken once, before the first folder, so folders added during the run are not
    // seen. An empty list is no error and gives an `Outcome` of zeros. Without `all` the folder is
    // taken unchecked, and `one` reports it if it holds no audio.
    if (options.all) {
        auto listed = core::song_folders(folder);
        if (!listed) {
            JobError error = job_error(JobError::Kind::List);
            error.path = folder;
            error.os = core::OsError::from_errno(listed.error().value());
            return std::unexpected(std::move(error));
        }
        folders = std::move(*listed);
    } else {
        folders.push_back(folder);
    }

    Run run{.options = options,
            .store = *store,
            .spec = model,
            .runtime = {},
            .progress = progress,
            .cancel = cancel,
            .clock = clock};
    Outcome outcome;
    for (const fs::path& each : folders) {
        // Relaxed order is enough, as no other data is handed over through the flag.
        if (cancel.load(std::memory_order_relaxed)) {
            return std::unexpected(job_error(JobError::Kind::Cancelled));
        }
        progress({job_progress::Folder{each}});
        auto result = one(run, each);
        // Empty means cancelled, not failed. The counts so far are dropped with the `Outcome`, but
        // side files saved for earlier folders stay.
        if (!result) {
            return std::unexpected(job_error(JobError::Kind::Cancelled));
        }
        // Counted once the folder has a result, so skipped and failed folders count and a
        // cancelled one does not.
        ++outcome.folders;
        if (auto* error = std::get_if<FolderError>(&*result)) {
            ++outcome.failed;
            progress({job_progress::Failed{.folder = each, .error = std::move(*error)}});
        } else if (auto* skipped = std::get_if<job_progress::Skipped>(&*result)) {
            progress({std::move(*skipped)});
        } else {
            progress({std::get<job_progress::Written>(std::move(*result))});
        }
    }
    return outcome;
}

// Serves the report only: each thing that cannot be read gives an empty text, so a song without a
// usable chart still counts as written. It works on the `file` in memory and does not read the
// side file back.
std::string evidence_line(const fs::path& folder, const chart::PolyFile& file) {
    const auto names = chart::entry_names(folder);
    if (!names) {
        return {};
    }
    const auto active = chart::load_active_chart(folder, *names);
    if (!active) {
        return {};
    }
    const chart::ChartFile* chart = &active->chart;
    const auto expert =
        std::ranges::find(chart->charts, core::Difficulty::Expert, &chart::ChartDef::difficulty);
    if (expert == chart->charts.end()) {
        return {};
    }
    const std::vector<double> times = chart::event_times(expert->notes);
    const auto found = std::ranges::count_if(
        times, [&](double t) { return chart::evidence_at(file, t).has_value(); });
    const std::size_t events = times.size();
    // The `max` guards the division: a chart without events reads "0 of 0" and 0 %, while 45 of 60
    // gives 75 %.
    return fmt::format("; chord evidence at {} of {} Expert events ({:.0f} %)", found, events,
                       static_cast<double>(found) * 100.0 /
                           static_cast<double>(std::max<std::size_t>(events, 1)));
}

} // namespace tavelark::poly
