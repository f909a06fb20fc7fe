#pragma once

// A song's separated stems, kept beside it so that the separation runs once
// per song: the manifest "{stem}.stems.json", the folder "{stem}.stems"
// with "vocals.wav" and "instrumental.wav", the audio's SHA-256 that ties
// both to the exact audio they were made from, and the separation step of
// the vocals command.

#include "audio/decode.hpp"
#include "audio/separate.hpp"
#include "audio/singing.hpp"
#include "core/version.hpp"
#include "core/vocal.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavelark::core::json {
class Writer;
class Reader;
} // namespace tavelark::core::json

namespace tavelark::audio {

/// The manifest's format tag.
inline constexpr std::string_view stems_schema = "tavelark.stems/1";
/// Version of the separation and vocal-analysis pipeline.
inline constexpr std::uint32_t stems_pipeline_version = 1;
/// The name the stem pipeline signs its measurements with.
inline constexpr std::string_view stems_program = "tavelark-stems";
/// Who measured the instrumental stem's loudness: the program and its version.
inline constexpr std::string_view stems_measured_by = core::named_version<stems_program>;

/// The settled answer of a song's stem separation.
struct StemState {
    enum class Tag { Ready, Instrumental, NoReliableVocals, NeedsSeparator, Failed };
    Tag tag = Tag::Ready;
    /// `Failed` only: why, and whether running again may help.
    std::string reason;
    bool retryable = false;

    [[nodiscard]] static StemState failed(std::string reason, bool retryable);
    /// The stored tag: "ready", "instrumental", "no_reliable_vocals",
    /// "needs_separator", "failed".
    [[nodiscard]] std::string_view tag_text() const noexcept;
    /// The label in the vocals command's lines: "ready", "instrumental",
    /// "no clear vocals", "separator missing", "failed".
    [[nodiscard]] std::string_view label() const noexcept;
    /// Instrumental, no reliable vocals, or failed for good.
    [[nodiscard]] bool is_settled() const noexcept;

    friend bool operator==(const StemState&, const StemState&) = default;
};

enum class StemKind { Vocals, Instrumental, Other };

/// "vocals", "instrumental", "other".
[[nodiscard]] std::string_view to_text(StemKind kind) noexcept;

/// One kept stem file.
struct StemFile {
    StemKind kind = StemKind::Vocals;
    /// A plain file name inside the stems folder.
    std::string file;
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    /// Whole frames over the sample rate.
    double duration_s = 0.0;
    /// Size on disk after writing.
    std::uint64_t bytes = 0;

    friend bool operator==(const StemFile&, const StemFile&) = default;
};

/// The record of one song's separation.
struct StemManifest {
    std::string schema{stems_schema};
    std::uint32_t pipeline_version = stems_pipeline_version;
    /// SHA-256 of the audio file, 64 lower-case hexadecimal digits.
    std::string audio_sha256;
    /// What made the stems: "demucs htdemucs (cpu)", or "demucs htdemucs"
    /// when no separation result stands behind the answer.
    std::string separator;
    StemState state;
    /// Empty unless stems are kept.
    std::vector<StemFile> stems;

    /// A manifest of the current format with no stems.
    [[nodiscard]] static StemManifest create(std::string audio_sha256, std::string separator,
                                             StemState state);
    /// True when the tag and version are current and the hash is `audio_sha256`.
    [[nodiscard]] bool is_current_for(std::string_view audio_sha256) const;
    /// Where the first stem of `kind` lies: inside `stems_dir(song)`, and
    /// only when its file name is one plain component.
    [[nodiscard]] std::optional<std::filesystem::path> stem_path(const std::filesystem::path& song,
                                                                 StemKind kind) const;
    /// True when every listed stem is a regular file where `stem_path` puts it.
    [[nodiscard]] bool files_present(const std::filesystem::path& song) const;

    friend bool operator==(const StemManifest&, const StemManifest&) = default;
};

/// "{stem}.stems.json" beside the song.
[[nodiscard]] std::filesystem::path stems_manifest_path(const std::filesystem::path& song);
/// "{stem}.stems" beside the song.
[[nodiscard]] std::filesystem::path stems_dir(const std::filesystem::path& song);

/// The manifest's pretty JSON text.
[[nodiscard]] std::string manifest_json(const StemManifest& manifest);
/// The manifest in `text`; none unless it is one JSON object of the
/// manifest's shape with the tag "tavelark.stems/1".
[[nodiscard]] std::optional<StemManifest> parse_manifest(std::string_view text);
/// The manifest beside the song; none when missing, unreadable or unusable.
[[nodiscard]] std::optional<StemManifest> read_manifest(const std::filesystem::path& song);
/// Writes the manifest beside the song through "{stem}.stems.json.part"
/// and a rename (the temporary file is removed when the rename fails).
[[nodiscard]] std::expected<void, std::error_code> write_manifest(const std::filesystem::path& song,
                                                                  const StemManifest& manifest);

/// The entry of a stem just written from `signal` to `path`; the error of
/// the size lookup otherwise.
[[nodiscard]] std::expected<StemFile, std::error_code>
stem_file(StemKind kind, const Channels& signal, const std::filesystem::path& path);

/// A kept stem decoded to mono, with its sample rate; none on any failure.
[[nodiscard]] std::optional<std::pair<std::vector<float>, std::uint32_t>>
decode_stem_at(const StemManifest& manifest, const std::filesystem::path& song, StemKind kind);

/// The separator's drums, bass and other stems of `dir` added into one
/// signal (cut to the shortest, clamped to -1..1). Errors: "reading `{}`:
/// {}" or "`{}` is {} Hz / {} ch against {} Hz / {} ch".
[[nodiscard]] std::expected<Channels, std::string> sum_sources(const std::filesystem::path& dir);

/// One song's vocal analysis, handed to the vocal chart filing.
struct VocalWork {
    /// Empty when the audio could not be read.
    std::string audio_sha256;
    std::string separator;
    /// Empty unless the state is ready.
    std::vector<core::VocalPhrase> phrases;
    StemState state;
};

/// The separator text when no separation result exists: "demucs htdemucs".
[[nodiscard]] std::string plain_separator_text();
/// The separator text of a separation: "demucs htdemucs ({device})".
[[nodiscard]] std::string separator_text(std::string_view device);

/// Decodes the song with its channels and separates it in `scratch`; the
/// state that records why not otherwise (undecodable or over 20 minutes:
/// failed for good; no separator: needs separator; any other separator
/// failure: failed, retryable). Files are written as process `pid`.
[[nodiscard]] std::expected<Separation, StemState>
separate_song(const std::filesystem::path& song, const std::filesystem::path& scratch,
              std::int64_t pid);

/// Why a separation could not be kept beside the song.
struct KeepError {
    /// The step that failed: "reading the vocal stem: {}", "summing the
    /// backing: {}", or "cannot create `{}`: {}", "cannot write `{}`: {}"
    /// and "cannot examine `{}`: {}" with the file and the system's error.
    std::string detail;
    /// Whether running again may help; not when the song's folder lies on a
    /// read-only file system.
    bool retryable = true;

    /// "cannot keep the stems: {}" with the detail.
    [[nodiscard]] std::string message() const;
};

/// Keeps a separation beside the song: the vocal stem and the summed
/// accompaniment with its loudness side file and a ready manifest, or only
/// an instrumental manifest when the vocal stem is practically silent.
/// Returns the written manifest, or why it could not be kept. Files are
/// written as process `pid`.
[[nodiscard]] std::expected<StemManifest, KeepError> persist(const std::filesystem::path& song,
                                                             const std::string& audio_sha256,
                                                             const Separation& separation,
                                                             std::int64_t pid);

/// True when fewer than 1 % of the 50 ms windows of the mono `samples`
/// are above -45 dBFS (or there is no whole window).
[[nodiscard]] bool is_practically_silent(std::span<const float> samples, std::uint32_t sample_rate);

/// The vocal analysis from the kept stems, when the manifest is current,
/// ready, its files are present and the vocal stem decodes; writes nothing.
[[nodiscard]] std::optional<VocalWork> analyze_existing_stems(const std::filesystem::path& song,
                                                              const SingingSettings& settings);

void write_json(core::json::Writer& w, const StemFile& stem);
bool read_json(core::json::Reader& r, StemFile& stem);

} // namespace tavelark::audio
