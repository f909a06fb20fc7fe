#pragma once

// The transcription of song folders: for each folder its audio (the
// separator's "other" stem, or the whole mix), the Basic Pitch network over
// it, and the chord-evidence side file beside the song, unless one is
// already there. A folder that fails is reported and the run goes on.

#include "chart/poly.hpp"
#include "core/clock.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "ml/registry.hpp"
#include "ml/store.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavelark::poly {

/// How the job's lines label a folder and its side file: the last name,
/// "." components passed over ("a/." and "./a" give "a"), the whole path
/// when it ends in no name (".", "..", "a/..", "/"), invalid UTF-8 replaced.
inline constexpr core::PathLabelRule label_rule{.dot = core::PathLabelRule::Dot::PassedOver,
                                                .unnamed = core::PathLabelRule::Unnamed::WholePath,
                                                .bytes = core::PathLabelRule::Bytes::Replaced};

/// What the job is told.
struct JobOptions {
    /// Every song folder inside `folder` (`core::song_folders`), else
    /// `folder` itself.
    bool all = false;
    /// Transcribe the whole mix instead of the separator's "other" stem.
    bool mix = false;
    /// Replace a side file that is already there.
    bool force = false;
    /// The system's temporary folder, under which the user's private
    /// scratch folder for the separation lies.
    std::filesystem::path temp_base = "/tmp";
    /// The running process, for the names of its temporaries.
    std::int64_t pid = 0;
};

/// Why one folder gave no side file.
struct FolderError {
    enum class Kind : std::uint8_t {
        Audio,      ///< detail: the song folder's audio refused (`chart::song_audio`'s text)
        Decode,     ///< detail: "cannot decode: {}"
        Scratch,    ///< detail: "cannot separate: creating the scratch directory: {}"
        Separate,   ///< detail: "cannot separate: {}"
        Stem,       ///< detail: "cannot read the stem: {}"
        Transcribe, ///< detail: "cannot transcribe: {}"
        NotSane,    ///< detail: "the transcription is not sane: {}"
        Save,       ///< detail: the side file writer's text
    };
    Kind kind = Kind::Audio;
    /// The called part's text.
    std::string detail;

    /// The line printed after the folder's label, as each kind says.
    [[nodiscard]] std::string message() const;

    friend bool operator==(const FolderError&, const FolderError&) = default;
};

/// The job's progress events; each folder's come between its `Folder` and
/// its `Skipped`, `Written` or `Failed`.
namespace job_progress {
/// A folder begins.
struct Folder {
    std::filesystem::path folder;
    friend bool operator==(const Folder&, const Folder&) = default;
};
/// The folder's audio is being decoded.
struct Decoding {
    friend bool operator==(const Decoding&, const Decoding&) = default;
};
/// The separator is splitting the song (not with `mix`).
struct Separating {
    friend bool operator==(const Separating&, const Separating&) = default;
};
/// The network's windows: (0, total) first, then after each window.
struct Transcribing {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const Transcribing&, const Transcribing&) = default;
};
/// The side file is being written.
struct Writing {
    friend bool operator==(const Writing&, const Writing&) = default;
};
/// The folder already had its side file.
struct Skipped {
    std::filesystem::path folder;
    /// `core::path_label` of the folder and of the side file under
    /// `label_rule`.
    std::string label;
    std::string side_name;
    /// "{label}: already has `{side_name}`".
    [[nodiscard]] std::string line() const;
    friend bool operator==(const Skipped&, const Skipped&) = default;
};
/// The folder's side file was written.
struct Written {
    std::filesystem::path folder;
    std::string label;
    std::size_t notes = 0;
    /// What was transcribed: "mix" or "other stem (htdemucs)".
    std::string source;
    /// From the folder's start to the written file, seconds.
    double elapsed_s = 0.0;
    std::string side_name;
    /// `evidence_line` of the folder.
    std::string evidence;
    /// "{label}: {notes} notes from the {source} in {elapsed_s:.0f} s →
    /// `{side_name}`{evidence}".
    [[nodiscard]] std::string line() const;
    friend bool operator==(const Written&, const Written&) = default;
};
/// The folder failed; the run goes on.
struct Failed {
    std::filesystem::path folder;
    FolderError error;
    friend bool operator==(const Failed&, const Failed&) = default;
};
} // namespace job_progress

/// One progress event of the job.
struct Progress {
    std::variant<job_progress::Folder, job_progress::Decoding, job_progress::Separating,
                 job_progress::Transcribing, job_progress::Writing, job_progress::Skipped,
                 job_progress::Written, job_progress::Failed>
        event;

    friend bool operator==(const Progress&, const Progress&) = default;
};

/// Why the job did not run, or stopped.
struct JobError {
    enum class Kind : std::uint8_t {
        NoStore,      ///< "no config directory on this platform; models cannot be stored"
        NotInstalled, ///< name, size, license: "`{name}` is not installed — `tavelark-cli
                      ///< models install {name}` ({size / 1e6:.1f} MB, {license})"
        Damaged,      ///< name, size, license: "`{name}` is damaged — `tavelark-cli models
                      ///< install {name}` ({size / 1e6:.1f} MB, {license})"
        NoSeparator,  ///< "demucs is not installed — `pipx install demucs`, or `--mix` to
                      ///< transcribe the mix (bass, keys and voice will read as chord tones
                      ///< there)"
        List,         ///< path, os: "cannot list `{path}`: {os}"
        Cancelled,    ///< "transcription cancelled"
    };
    Kind kind = Kind::NoStore;
    /// NotInstalled, Damaged: the model's record.
    std::string name{};
    std::uint64_t size = 0;
    std::string license{};
    /// List: the folder and the operating system's error.
    std::filesystem::path path{};
    core::OsError os{};

    /// The text printed, as each kind says.
    [[nodiscard]] std::string message() const;
};

/// What a run that was not stopped did.
struct Outcome {
    /// Folders tried, skipped ones included.
    std::size_t folders = 0;
    /// Folders that failed.
    std::size_t failed = 0;
};

/// Transcribes `folder` (or, with `options.all`, every song folder inside
/// it, in path order) with `model` (the "basic-pitch" record) from the
/// model store `store`, each folder's time measured on `clock`. Checks
/// first, in this order: a store (`NoStore`), the model installed intact
/// (`NotInstalled`), the separator unless `options.mix` (`NoSeparator`),
/// the folder's list with `options.all` (`List`). Then per folder, on the
/// calling thread: `Folder`; `Skipped` when its side file is there and not
/// `options.force`; else `Decoding`, `Separating` for the stem, the
/// network's `Transcribing` reports, `Writing`, and `Written` or `Failed`.
/// `cancel` is read before each folder and between the network's windows;
/// set, the job stops with `Cancelled` and writes nothing more.
[[nodiscard]] std::expected<Outcome, JobError>
transcribe_folders(const std::filesystem::path& folder, const JobOptions& options,
                   const ml::ModelSpec& model, const std::optional<ml::ModelStore>& store,
                   const std::function<void(const Progress&)>& progress,
                   const std::atomic<bool>& cancel, const core::MonotonicClock& clock);

/// How many chord events of the song's active Expert chart in `folder`
/// have chord evidence in `file`: "; chord evidence at {n} of {events}
/// Expert events ({percent} %)", or "" when the folder cannot be listed,
/// the active chart cannot be loaded or it has no Expert difficulty.
[[nodiscard]] std::string evidence_line(const std::filesystem::path& folder,
                                        const chart::PolyFile& file);

} // namespace tavelark::poly
