#pragma once

// The transcription side file "{stem}.poly.json" beside a song's audio: the
// notes the transcription model heard and the model that heard them, the file's
// writer and sanity check, and the notes struck around an instant.

#include "chart/io.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::core::json {
class Writer;
} // namespace tavelark::core::json

namespace tavelark::chart {

/// The transcription side file's format tag.
inline constexpr std::string_view poly_format = "tavelark.poly/1";
/// Most notes a transcription may hold.
inline constexpr std::size_t max_poly_notes = 200000;

/// One transcribed note. Stored with the keys "s", "e", "m", "a".
struct PolyNote {
    /// Start in seconds: finite, at least -1.
    double start_s = 0.0;
    /// End in seconds: finite, after the start, at most 7200.
    double end_s = 0.0;
    /// MIDI note number, at most 127.
    std::uint8_t midi = 0;
    /// Strength of the note, 0..1.
    float amplitude = 0.0F;
};

/// The transcription side file "{stem}.poly.json": which notes a song
/// strikes together.
struct PolyFile {
    /// Format tag, `poly_format`.
    std::string format{poly_format};
    /// Transcription model name, at most 64 bytes.
    std::string model;
    /// The model's digest as recorded, at most 64 bytes.
    std::string model_sha256;
    /// What was transcribed, at most 128 bytes.
    std::string source;
    /// Notes in ascending start, as the transcriber delivers them.
    std::vector<PolyNote> notes;
};

/// The file's JSON form: keys in declaration order, notes as {"s", "e", "m", "a"}.
void write_json(core::json::Writer& w, const PolyNote& note);
/// The file's JSON form: "format", "model", "model_sha256", "source", "notes".
void write_json(core::json::Writer& w, const PolyFile& file);

/// The side file beside `audio`: its file name replaced by "{stem}.poly.json".
[[nodiscard]] std::filesystem::path poly_path(const std::filesystem::path& audio);

/// Writes `file` as one line of compact JSON (no final line end) to `path`
/// through its ".part" file (`save_side_file`): the `Io` case with `path`
/// when the write or the rename fails.
[[nodiscard]] std::expected<void, ChartIoError> save_poly(const std::filesystem::path& path,
                                                          const PolyFile& file);

/// The first reason the transcription is not sane, or nothing: the format
/// tag, the note count, the label lengths, then each note's limits.
[[nodiscard]] std::optional<std::string> problem(const PolyFile& file);

/// Copies of the notes (in file order) whose start lies in [t - w, t + w].
/// The notes must be in ascending start.
[[nodiscard]] std::vector<PolyNote> struck_at(const PolyFile& file, double t, double w);

} // namespace tavelark::chart
