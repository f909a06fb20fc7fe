/*
 * Splits a song into a vocal and a backing stem, keeps both beside the song and reuses them while
 * the song's bytes stay the same. separate_song decodes the song and runs the separator into a
 * scratch folder. persist then reads that result, writes the two stem files and stores the
 * manifest last, or stores a manifest without stems when the vocals are near silence. On a later
 * run analyze_existing_stems hashes the song, checks it against the manifest and takes the vocal
 * phrases from the kept file. The manifest on disk is what links the runs, and failures travel as
 * return values: a StemState, a KeepError or an empty optional.
 */
#include "audio/stems.hpp"

#include "audio/decode.hpp"
#include "audio/loudness.hpp"
#include "audio/wav.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/os_error.hpp"
#include "core/replace.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace tavelark::audio {

namespace fs = std::filesystem;

namespace {

// The order must match the enumerators of StemKind: to_text indexes this table with the kind, and
// read_json casts the found index back to a kind.
constexpr std::string_view kind_texts[] = {"vocals", "instrumental", "other"};
constexpr std::string_view vocals_file = "vocals.wav";
constexpr std::string_view instrumental_file = "instrumental.wav";

// Drops the last extension alone, so "a.b.mp3" gives "a.b". Songs that differ just in their
// extension therefore share one manifest path, and the hash stored in the manifest tells which of
// them it describes.
std::string file_stem_of(const fs::path& song) {
    return core::display(song.filename().stem());
}

// The inverse of tag_text for stored manifests. A failed state needs both its reason and its retry
// flag, while the other tags ignore them if present. An unknown tag gives none, which makes
// parse_manifest refuse the whole manifest.
std::optional<StemState> state_from(std::string_view tag, const std::optional<std::string>& reason,
                                    std::optional<bool> retryable) {
    using Tag = StemState::Tag;
    if (tag == "ready") {
        return StemState{.tag = Tag::Ready, .reason = {}, .retryable = false};
    }
    if (tag == "instrumental") {
        return StemState{.tag = Tag::Instrumental, .reason = {}, .retryable = false};
    }
    if (tag == "no_reliable_vocals") {
        return StemState{.tag = Tag::NoReliableVocals, .reason = {}, .retryable = false};
    }
    if (tag == "needs_separator") {
        return StemState{.tag = Tag::NeedsSeparator, .reason = {}, .retryable = false};
    }
    if (tag == "failed" && reason && retryable) {
        return StemState::failed(*reason, *retryable);
    }
    return std::nullopt;
}

} // namespace

// ------------------------------------------------------------ records

StemState StemState::failed(std::string why, bool can_retry) {
    return StemState{.tag = Tag::Failed, .reason = std::move(why), .retryable = can_retry};
}

// These texts are the stored format. state_from compares against the same literals, so a change
// here must be made there too, and manifests already on disk would stop parsing.
std::string_view StemState::tag_text() const noexcept {
    switch (tag) {
    case Tag::Ready:
        return "ready";
    case Tag::Instrumental:
        return "instrumental";
    case Tag::NoReliableVocals:
        return "no_reliable_vocals";
    case Tag::NeedsSeparator:
        return "needs_separator";
    case Tag::Failed:
        return "failed";
    }
    return {};
}

// Display text that is not parsed back by state_from, so it can be reworded without touching
// stored manifests.
std::string_view StemState::label() const noexcept {
    switch (tag) {
    case Tag::Ready:
        return "ready";
    case Tag::Instrumental:
        return "instrumental";
    case Tag::NoReliableVocals:
        return "no clear vocals";
    case Tag::NeedsSeparator:
        return "separator missing";
    case Tag::Failed:
        return "failed";
    }
    return {};
}

// Ready is not settled here, and neither is a missing separator, since that answer can change once
// one is installed.
bool StemState::is_settled() const noexcept {
    return tag == Tag::Instrumental || tag == Tag::NoReliableVocals ||
           (tag == Tag::Failed && !retryable);
}

std::string_view to_text(StemKind kind) noexcept {
    return kind_texts[static_cast<int>(kind)];
}

StemManifest StemManifest::create(std::string audio_sha256, std::string separator,
                                  StemState state) {
    StemManifest m;
    m.audio_sha256 = std::move(audio_sha256);
    m.separator = std::move(separator);
    m.state = std::move(state);
    return m;
}

// parse_manifest already insists on the schema but lets a different pipeline version through, so
// this is where stems of another pipeline version, or of other audio, are turned down.
bool StemManifest::is_current_for(std::string_view hash) const {
    return schema == stems_schema && pipeline_version == stems_pipeline_version &&
           audio_sha256 == hash;
}

// Takes the first entry of the kind. The file name comes from JSON on disk, so it is checked
// before it is joined to the folder.
std::optional<fs::path> StemManifest::stem_path(const fs::path& song, StemKind kind) const {
    const auto entry = std::ranges::find(stems, kind, &StemFile::kind);
    if (entry == stems.end()) {
        return std::nullopt;
    }
    // A manifest must never point outside the song's stems folder.
    const fs::path file(entry->file);
    const std::string& name = entry->file;
    // Without a slash the name cannot be absolute, and an absolute right side would replace the
    // stems folder in the join below. ".." would climb to the song's folder, and system calls end
    // a path at a NUL, so the file opened would differ from the name checked.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return stems_dir(song) / file;
}

// An empty list gives true, so a true result alone does not prove that a vocal stem exists.
// decode_stem_at still gives none in that case, because stem_path finds no entry.
bool StemManifest::files_present(const fs::path& song) const {
    return std::ranges::all_of(stems, [&](const StemFile& stem) {
        const auto path = stem_path(song, stem.kind);
        std::error_code ec;
        // The error_code overload turns a failed lookup into false instead of an exception.
        return path && fs::is_regular_file(*path, ec);
    });
}

fs::path stems_manifest_path(const fs::path& song) {
    return song.parent_path() / (file_stem_of(song) + ".stems.json");
}

fs::path stems_dir(const fs::path& song) {
    return song.parent_path() / (file_stem_of(song) + ".stems");
}

// ------------------------------------------------------------ JSON

void write_json(core::json::Writer& w, const StemFile& stem) {
    w.begin_object();
    w.field("kind", to_text(stem.kind));
    w.field("file", stem.file);
    w.field("sample_rate", stem.sample_rate);
    w.field("channels", stem.channels);
    w.field("duration_s", stem.duration_s);
    w.field("bytes", stem.bytes);
    w.end_object();
}

bool read_json(core::json::Reader& r, StemFile& stem) {
    return r.record("StemFile", [&](core::json::Fields& f) {
        f.required_with("kind", [&](core::json::Reader& reader) {
            std::size_t index = 0;
            if (!reader.enumeration(kind_texts, "StemKind", index)) {
                return false;
            }
            // The index is a position in kind_texts, which stands in for the enumerator's value.
            stem.kind = static_cast<StemKind>(index);
            return true;
        });
        f.required("file", stem.file);
        f.required("sample_rate", stem.sample_rate);
        f.required("channels", stem.channels);
        f.required("duration_s", stem.duration_s);
        f.required("bytes", stem.bytes);
    });
}

std::string manifest_json(const StemManifest& m) {
    core::json::Writer w(core::json::Style::Pretty);
    w.begin_object();
    w.field("schema", m.schema);
    w.field("pipeline_version", m.pipeline_version);
    w.field("audio_sha256", m.audio_sha256);
    w.field("separator", m.separator);
    // The state is flattened into the manifest: its tag, then what it carries.
    w.field("state", m.state.tag_text());
    // Written for a failed state alone, the one tag for which state_from demands both fields.
    if (m.state.tag == StemState::Tag::Failed) {
        w.field("reason", m.state.reason);
        w.field("retryable", m.state.retryable);
    }
    // An empty list is left out, and parse_manifest reads the field as optional, so a manifest
    // without stems comes back equal to what was written.
    if (!m.stems.empty()) {
        w.field("stems", m.stems);
    }
    w.end_object();
    return w.take();
}

std::optional<StemManifest> parse_manifest(std::string_view text) {
    // The defaults stay wherever an optional field is absent. The state arrives as loose fields
    // and is put together once the whole record has been read.
    StemManifest m;
    std::string tag;
    std::optional<std::string> reason;
    std::optional<bool> retryable;
    core::json::Reader r(text);
    const bool ok = r.record("StemManifest", [&](core::json::Fields& f) {
        f.required("schema", m.schema);
        f.required("pipeline_version", m.pipeline_version);
        f.required("audio_sha256", m.audio_sha256);
        f.required("separator", m.separator);
        f.required("state", tag);
        f.optional("reason", reason);
        f.optional("retryable", retryable);
        f.optional("stems", m.stems);
    });
    // The schema is compared after the read, so text in another format is refused even when its
    // fields happen to fit.
    if (!ok || !r.finish() || m.schema != stems_schema) {
        return std::nullopt;
    }
    auto state = state_from(tag, reason, retryable);
    if (!state) {
        return std::nullopt;
    }
    m.state = std::move(*state);
    return m;
}

std::optional<StemManifest> read_manifest(const fs::path& song) {
    // A manifest lists two stems in a few hundred bytes.
    constexpr std::uint64_t manifest_size_limit = 1048576;
    // A failed read and unusable text both end as none, so a caller cannot tell a missing manifest
    // from a broken one.
    const auto text = core::read_regular_file(stems_manifest_path(song), manifest_size_limit);
    if (!text) {
        return std::nullopt;
    }
    return parse_manifest(*text);
}

std::expected<void, std::error_code> write_manifest(const fs::path& song,
                                                    const StemManifest& manifest) {
    const fs::path target = stems_manifest_path(song);
    fs::path part = target;
    // Swaps the last extension: "song.stems.json" becomes "song.stems.json.part". The temporary
    // file thus lies in the target's own folder, which keeps the rename within one directory.
    part.replace_extension("json.part");
    if (auto replaced = core::replace_through(target, part, manifest_json(manifest), true);
        !replaced) {
        return std::unexpected(replaced.error().error_code());
    }
    return {};
}

// ------------------------------------------------------------ stem files

std::expected<StemFile, std::error_code> stem_file(StemKind kind, const Channels& signal,
                                                   const fs::path& path) {
    std::error_code ec;
    // Asks the disk for the size, so the stem must be fully written before this is called.
    const auto size = fs::file_size(path, ec);
    if (ec) {
        return std::unexpected(ec);
    }
    StemFile stem;
    stem.kind = kind;
    stem.file = std::string(kind == StemKind::Instrumental ? instrumental_file : vocals_file);
    stem.sample_rate = signal.sample_rate;
    stem.channels = signal.channels <= UINT32_MAX ? static_cast<std::uint32_t>(signal.channels) : 1;
    // The samples of all channels lie in one vector, so dividing by the channel count gives
    // frames: 88200 samples in 2 channels are 44100 frames, or 1.0 s at 44100 Hz. Both divisors
    // are raised to at least 1, so an empty signal cannot divide by zero.
    const std::size_t frames = signal.samples.size() / std::max<std::size_t>(signal.channels, 1);
    stem.duration_s = static_cast<double>(frames) /
                      static_cast<double>(std::max<std::uint32_t>(signal.sample_rate, 1));
    stem.bytes = size;
    return stem;
}

std::optional<std::pair<std::vector<float>, std::uint32_t>>
decode_stem_at(const StemManifest& manifest, const fs::path& song, StemKind kind) {
    // A missing entry and a refused file name both come back as no path here, before any file is
    // opened.
    const auto path = manifest.stem_path(song, kind);
    if (!path) {
        return std::nullopt;
    }
    auto decoded = decode_file(*path);
    if (!decoded) {
        return std::nullopt;
    }
    return std::pair{std::move(decoded->samples), decoded->sample_rate};
}

// Builds the backing from the sources other than the vocals. One unreadable or mismatched source
// fails the whole sum, since a backing without its bass would otherwise pass as complete.
std::expected<Channels, std::string> sum_sources(const fs::path& dir) {
    std::optional<Channels> sum;
    for (const std::string_view name : {"drums", "bass", "other"}) {
        auto stem = decode_file_channels(dir / fmt::format("{}.wav", name));
        if (!stem) {
            return std::unexpected(fmt::format("reading `{}`: {}", name, stem.error().message()));
        }
        if (!sum) {
            // The first source becomes the running sum by move, which saves a copy of a whole song
            // and sets the rate and channel count the others must match.
            sum = std::move(*stem);
            continue;
        }
        if (stem->sample_rate != sum->sample_rate || stem->channels != sum->channels) {
            return std::unexpected(fmt::format("`{}` is {} Hz / {} ch against {} Hz / {} ch", name,
                                               stem->sample_rate, stem->channels, sum->sample_rate,
                                               sum->channels));
        }
        // The sum shrinks to the shorter signal and never grows back: lengths of 1000, 990 and
        // 1000 give 990. This also keeps the loop inside both vectors.
        const std::size_t length = std::min(sum->samples.size(), stem->samples.size());
        sum->samples.resize(length);
        for (std::size_t i = 0; i < length; ++i) {
            sum->samples[i] += stem->samples[i];
        }
    }
    // Clamped once, after all sources are in. For 0.8, 0.6 and -0.5 the true sum is 0.9, whereas
    // clamping after each addition would give 1.0 and then 0.5.
    for (float& v : sum->samples) {
        v = std::clamp(v, -1.0F, 1.0F);
    }
    return std::move(*sum);
}

// ------------------------------------------------------------ separation step

std::string plain_separator_text() {
    return fmt::format("{} {}", separator_program, separator_model);
}

// The device is part of the text, so the manifest records where the separation ran as well as
// which model made it.
std::string separator_text(std::string_view device) {
    return fmt::format("{} {} ({})", separator_program, separator_model, device);
}

std::expected<Separation, StemState> separate_song(const fs::path& song, const fs::path& scratch,
                                                   std::int64_t pid) {
    auto audio = decode_file_channels(song);
    if (!audio) {
        // Not retryable, so is_settled counts it as final: the same file would fail to decode
        // again.
        return std::unexpected(StemState::failed(
            fmt::format("cannot decode the song: {}", audio.error().message()), false));
    }
    // A truncated decode holds just the start of the song, and stems made from it would not cover
    // the rest, so it is refused before the costly separation starts.
    if (audio->truncated) {
        return std::unexpected(StemState::failed(
            fmt::format("the song is longer than the {:.0f} minute analysis limit",
                        decode_cap_s / 60.0),
            false));
    }
    auto separation = separate(*audio, scratch, std::nullopt, pid);
    if (!separation) {
        // Kept apart from other failures because it says nothing about the song, and is_settled
        // leaves this state open.
        if (separation.error().kind == SeparateError::Kind::NotInstalled) {
            return std::unexpected(
                StemState{.tag = StemState::Tag::NeedsSeparator, .reason = {}, .retryable = false});
        }
        return std::unexpected(StemState::failed(separation.error().message(), true));
    }
    return std::move(*separation);
}

// Judges by the share of loud windows rather than by one overall level, so a few clicks or a
// little bleed in the vocal stem do not count as singing.
bool is_practically_silent(std::span<const float> samples, std::uint32_t sample_rate) {
    // A twentieth of a second: 2205 samples at 44100 Hz. The lower bound of 1 keeps a rate below
    // 20 from giving an empty window and a division by zero.
    const std::size_t window = std::max<std::size_t>(sample_rate / 20, 1);
    // Samples after the last whole window are not looked at.
    const std::size_t windows = samples.size() / window;
    // Returning here also keeps the final ratio from dividing by zero.
    if (windows == 0) {
        return true;
    }
    std::size_t loud = 0;
    for (std::size_t w = 0; w < windows; ++w) {
        double sum = 0.0;
        for (const float v : samples.subspan(w * window, window)) {
            sum += static_cast<double>(v) * static_cast<double>(v);
        }
        const double mean = sum / static_cast<double>(window);
        // A mean of exactly zero is skipped because its logarithm is minus infinity. The limit of
        // -45 dB is an RMS level of about 0.0056. std::fmax returns the other operand for a NaN,
        // so a window with an invalid sample reads -120 and counts as quiet.
        if (mean != 0.0 &&
            static_cast<float>(std::fmax(20.0 * std::log10(std::sqrt(mean)), -120.0)) > -45.0F) {
            ++loud;
        }
    }
    // A three-minute stem has 3600 windows: 35 loud ones are still silence, 37 are not. The border
    // thus lies at about 1.8 s of audible vocals.
    return static_cast<float>(loud) / static_cast<float>(windows) < 0.01F;
}

std::string KeepError::message() const {
    return fmt::format("cannot keep the stems: {}", detail);
}

namespace {

/// A failed call on `path`: "{what} `{}`: {}" with the system's error. A
/// read-only file system stays read-only when the song is tried again.
KeepError keep_error(std::string_view what, const fs::path& path, const core::OsError& error) {
    return KeepError{fmt::format("{} `{}`: {}", what, core::display(path), error.message()),
                     error.code != EROFS};
}

// Hands the error's value on as an errno, so the read-only check lives in one overload alone.
KeepError keep_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
    return keep_error(what, path, core::OsError::from_errno(ec.value(), path));
}

} // namespace

// Writes the files first and the manifest last. An early return can leave stem files behind, but
// no new manifest that names them.
std::expected<StemManifest, KeepError> persist(const fs::path& song,
                                               const std::string& audio_sha256,
                                               const Separation& separation, std::int64_t pid) {
    auto vocals = decode_file_channels(separation.dir / fmt::format("{}.wav", "vocals"));
    if (!vocals) {
        // The retry flag keeps its default of true here, as it does when summing the backing
        // fails.
        return std::unexpected(
            KeepError{fmt::format("reading the vocal stem: {}", vocals.error().message())});
    }
    const std::string separator = separator_text(separation.device);
    // Decided before the stems folder is made, so an instrumental song gets a manifest with no
    // stems and no new folder. The check works on a mono mix, while the file written further down
    // keeps its channels.
    if (is_practically_silent(vocals->mono(), vocals->sample_rate)) {
        auto manifest = StemManifest::create(
            audio_sha256, separator,
            StemState{.tag = StemState::Tag::Instrumental, .reason = {}, .retryable = false});
        if (auto written = write_manifest(song, manifest); !written) {
            return std::unexpected(
                keep_error("cannot write", stems_manifest_path(song), written.error()));
        }
        return manifest;
    }
    const fs::path dir = stems_dir(song);
    // A link or a FIFO planted in the song folder is refused: the stems go
    // into a folder of the song folder's own.
    if (auto made = core::make_own_directory(dir); !made) {
        return std::unexpected(keep_error("cannot create", dir, made.error()));
    }
    const fs::path vocals_path = dir / std::string(vocals_file);
    if (auto written = write_wav16(vocals_path, *vocals, pid, core::Links::Refuse); !written) {
        return std::unexpected(keep_error("cannot write", vocals_path, written.error()));
    }
    // Must follow the write, because the entry records the size on disk.
    auto vocals_entry = stem_file(StemKind::Vocals, *vocals, vocals_path);
    if (!vocals_entry) {
        return std::unexpected(keep_error("cannot examine", vocals_path, vocals_entry.error()));
    }
    // The signal goes straight from the sum to the file and its entry, so the recorded rate,
    // channels and duration describe exactly what was written.
    auto backing = sum_sources(separation.dir);
    if (!backing) {
        return std::unexpected(KeepError{fmt::format("summing the backing: {}", backing.error())});
    }
    const fs::path instrumental_path = dir / std::string(instrumental_file);
    if (auto written = write_wav16(instrumental_path, *backing, pid, core::Links::Refuse);
        !written) {
        return std::unexpected(keep_error("cannot write", instrumental_path, written.error()));
    }
    auto instrumental_entry = stem_file(StemKind::Instrumental, *backing, instrumental_path);
    if (!instrumental_entry) {
        return std::unexpected(
            keep_error("cannot examine", instrumental_path, instrumental_entry.error()));
    }
    // The loudness side file of the backing is a convenience: no failure of
    // it stops the stems from being kept.
    if (auto report = measure_file(instrumental_path, stems_measured_by)) {
        (void)write_report(instrumental_path, *report, pid);
    }
    // A default StemState is ready, which is the right answer here because both stem files are
    // written by now.
    auto manifest = StemManifest::create(audio_sha256, separator, StemState{});
    manifest.stems = {std::move(*vocals_entry), std::move(*instrumental_entry)};
    // The last step, since a ready manifest is what lets analyze_existing_stems use the files.
    if (auto written = write_manifest(song, manifest); !written) {
        return std::unexpected(
            keep_error("cannot write", stems_manifest_path(song), written.error()));
    }
    return manifest;
}

std::optional<VocalWork> analyze_existing_stems(const fs::path& song,
                                                const SingingSettings& settings) {
    // The hash is taken from the song as it is now, so a song edited since the separation no
    // longer matches its manifest and its old stems are not used.
    const auto hash = core::sha256_file(song, audio_file_size_limit);
    if (!hash) {
        return std::nullopt;
    }
    const auto manifest = read_manifest(song);
    // The checks run from cheap to costly and stop at the first that fails. The optional must be
    // tested first, as the others read through it.
    if (!manifest || !manifest->is_current_for(*hash) ||
        manifest->state.tag != StemState::Tag::Ready || !manifest->files_present(song)) {
        return std::nullopt;
    }
    const auto stem = decode_stem_at(*manifest, song, StemKind::Vocals);
    if (!stem) {
        return std::nullopt;
    }
    VocalWork work;
    work.audio_sha256 = *hash;
    work.separator = manifest->separator;
    work.phrases = notes_from_frames(track_pitch(stem->first, stem->second, settings), settings);
    // The manifest's ready means that stems are kept, while this one means that phrases were
    // found. A kept vocal stem without usable notes is thus reported as no reliable vocals, and
    // the manifest on disk stays ready.
    work.state.tag =
        work.phrases.empty() ? StemState::Tag::NoReliableVocals : StemState::Tag::Ready;
    return work;
}

} // namespace tavelark::audio
