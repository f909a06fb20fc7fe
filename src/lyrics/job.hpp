#pragma once

// One whole lyric alignment from files to file: the lyrics are read and
// parsed, the acoustic model is loaded from the store, the song (and a
// vocal stem when given) decoded, the song hashed, the words aligned and
// gated, and the word-timing file written through a temporary file and a
// rename, unless an alignment already there outranks the new one.

#include "chart/output_guard.hpp"
#include "core/clock.hpp"
#include "core/data_stores.hpp"
#include "lyrics/align.hpp"
#include "lyrics/gate.hpp"
#include "lyrics/words.hpp"
#include "ml/error.hpp"
#include "ml/registry.hpp"
#include "ml/store.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace tavelark::lyrics {

/// What the job is told.
struct JobOptions {
    /// What produced the vocal stem; recorded as the source's separator when
    /// a stem is listened to.
    std::string separator = "external";
    /// Where to write instead of `default_output` of the song. Either is
    /// refused (`JobError::Kind::Write`, "it is {}" with the words of the
    /// file) when it, or its temporary file, would replace the song, the
    /// lyrics or the stem, or lands under a chart name of a song folder.
    std::optional<chart::OutputArg> out;
    /// The data folder's stores: refused for either file too
    /// (`JobError::Kind::Refused`).
    core::DataStores stores;
    /// A vocal stem to listen to instead of the song; the song still gives
    /// the digest, the length and the sound end.
    std::optional<std::filesystem::path> vocals;
    /// Run the confidence gate.
    bool gate = true;
    /// Keep an existing alignment that outranks the new one.
    bool keep_better = false;
    /// Plain forced alignment, not confined to the lyrics' line stamps.
    bool no_anchors = false;
};

/// The job's progress events, in the order they come.
namespace job_progress {
struct LoadingModel {
    friend bool operator==(const LoadingModel&, const LoadingModel&) = default;
};
struct Decoding {
    friend bool operator==(const Decoding&, const Decoding&) = default;
};
/// One of the line aligner's own reports.
struct Align {
    Progress progress;
    friend bool operator==(const Align&, const Align&) = default;
};
struct Checking {
    friend bool operator==(const Checking&, const Checking&) = default;
};
} // namespace job_progress

/// One progress event of the job.
struct JobProgress {
    std::variant<job_progress::LoadingModel, job_progress::Decoding, job_progress::Align,
                 job_progress::Checking>
        event;

    /// "loading the model", "decoding", "resampling", "listening {done}/{total}",
    /// "aligning" or "checking".
    [[nodiscard]] std::string label() const;

    friend bool operator==(const JobProgress&, const JobProgress&) = default;
};

/// Why the job failed.
struct JobError {
    enum class Kind : std::uint8_t {
        Read,         ///< path, detail: "cannot read `{}`: {}"
        NoWords,      ///< path: "`{}` holds no words the model has letters for"
        NoStore,      ///< "no config directory on this platform; models cannot be stored"
        NotInstalled, ///< name: "model `{}` is not installed"
        Ml,           ///< ml: the model error's text
        Audio,        ///< detail: the song's decoding error, or "cannot hash `{}`: {}"
        Stem,         ///< path, detail: "cannot decode the stem `{}`: {}"
        Lyrics,       ///< lyrics: the line aligner's error text
        Cancelled,    ///< "alignment cancelled"
        Write,        ///< path, detail: "cannot write `{}`: {}"
        /// path, detail: as `Write`, for an output on a store of the data
        /// folder
        Refused,
    };
    Kind kind = Kind::Read;
    std::filesystem::path path{};
    /// The operating system's, the decoder's or the job's own text.
    std::string detail{};
    /// NotInstalled: the model's name.
    std::string name{};
    ml::MlError ml{};
    LyricsError lyrics{};

    [[nodiscard]] std::string message() const;
};

/// What a job that did not fail did.
struct JobOutcome {
    /// The line aligner's statistics.
    AlignStats stats;
    /// The gate's report; absent when the gate did not run.
    std::optional<GateReport> gate;
    /// How the anchoring related the stamps to the audio.
    std::optional<WarpResult> warp;
    /// The word-timing file written, or kept.
    std::filesystem::path output;
    /// How long the line aligner took.
    std::chrono::nanoseconds elapsed{0};
    /// Where the song's sound ends, seconds.
    double sound_end_s = 0.0;
    /// False when an existing file was kept.
    bool written = false;
    /// The pass whose lines were kept.
    std::uint8_t passes = free_pass;
};

/// The files a job reads, which its output must never replace.
struct JobInputs {
    std::filesystem::path song;
    std::filesystem::path lyrics;
    std::optional<std::filesystem::path> stem;
    /// The data folder's stores, which no output replaces either.
    core::DataStores stores;
};

/// The song's default word-timing file: "{stem}.words.json" in the song's
/// folder, the stem being the file name up to its last dot (the whole name
/// without a dot, or when its only dot is the first character), invalid
/// UTF-8 replaced; "song" when the path has no file name.
[[nodiscard]] std::filesystem::path default_output(const std::filesystem::path& song);

/// The temporary file the word-timing file is written through: `output`
/// with its extension replaced by "json.part" ("x" gives "x.json.part",
/// ".hidden" gives ".hidden.json.part").
[[nodiscard]] std::filesystem::path temporary_output(const std::filesystem::path& output);

/// Whether an existing alignment is to stay rather than be replaced by one
/// with the report `fresh`: never without an existing report; else by the
/// verdicts' ranks (failed; no reference or a different edit; a master),
/// and at equal ranks unless `fresh` heard strictly more letters per second
/// (an absent value counts as 0).
[[nodiscard]] bool existing_outranks(const std::optional<Alignment>& existing,
                                     const GateReport& fresh);

/// `output` once it passed the guard: refused when it, or its temporary
/// file `temporary_output`, would replace one of `inputs` or lands under a
/// chart name of a song folder (`chart::OutputArg::check`). Errors: `Write`
/// with the output and "it is the song being aligned", "it is the lyrics
/// being aligned", "it is the vocal stem being listened to" or "it is a
/// chart file of the song".
[[nodiscard]] std::expected<chart::CheckedOutput, JobError>
check_output(const chart::OutputArg& output, const JobInputs& inputs);

/// Writes `alignment` as the word-timing file `output` through
/// `temporary_output(output)` and a rename. Refused before anything is
/// written: an alignment holding a number that is not finite (it would not
/// read back). A failed write or rename leaves the temporary file and the
/// earlier output. Errors: `Write` with `output` and "the alignment holds a
/// number that is not finite" or the operating system's text.
[[nodiscard]] std::expected<void, JobError> write_alignment(const Alignment& alignment,
                                                            const chart::CheckedOutput& output);

/// Runs the whole job on the song and lyrics files with `model` (the
/// registered acoustic model) from the model store `store` (none: there is
/// no store, `NoStore`). Sends `progress` on the calling thread: loading the
/// model, decoding, the line aligner's reports, checking. `cancel` is read
/// after the model has loaded and inside the line aligner. The line
/// aligner's time is measured on `clock`. Nothing is written before the
/// alignment is ready; errors are in `JobError`'s order.
[[nodiscard]] std::expected<JobOutcome, JobError>
align_file_with(const std::filesystem::path& song, const std::filesystem::path& lyrics,
                const JobOptions& options, const ml::ModelSpec& model,
                const std::optional<ml::ModelStore>& store,
                const std::function<void(const JobProgress&)>& progress,
                const std::atomic<bool>& cancel, const core::MonotonicClock& clock);

/// The gate line's verdict text, with "; {n} unsung line(s) dropped" added
/// when lines were dropped (a stretched verdict counts them itself).
[[nodiscard]] std::string verdict_text(const GateReport& report);

} // namespace tavelark::lyrics
