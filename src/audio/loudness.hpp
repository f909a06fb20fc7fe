#pragma once

// Loudness and peaks after ITU-R BS.1770 / EBU R128 (K-weighting, gated 400 ms
// blocks, the range over 3 s blocks, the 4x true peak), and the loudness side
// file "{stem}.loudness.json" that keeps a song's measurement together with its
// quality verdict.

#include "audio/quality.hpp"
#include "core/os_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavelark::core::json {
class Reader;
class Writer;
} // namespace tavelark::core::json

namespace tavelark::audio {

struct Channels;
struct DecodeError;

/// How loud a song is and how high its peaks go, after ITU-R BS.1770 /
/// EBU R128. The loudness side file stores these fields under these names.
struct Measurement {
    /// Gated integrated loudness, LUFS; absent when no block passes the gates.
    std::optional<double> integrated_lufs;
    /// Loudness range, LU; absent when fewer than two 3 s blocks pass the gates.
    std::optional<double> loudness_range_lu;
    /// Largest 4x-interpolated absolute value over all channels, dBTP (floor -120).
    double true_peak_dbtp = -120.0;
    /// Largest absolute sample over all channels, dBFS (floor -120).
    double sample_peak_dbfs = -120.0;
    /// Length of the shortest channel, seconds.
    double duration_s = 0.0;
    /// Seconds up to the end of the last sample above 0.001 (-60 dBFS).
    /// Always set by a measurement; an older side file may lack it.
    std::optional<double> sounding_s;

    friend bool operator==(const Measurement&, const Measurement&) = default;
};

/// Silent values are floored here, in dB.
inline constexpr double silence_floor_db = -120.0;

/// Measures a decoded song, one plane per channel (at least one plane).
[[nodiscard]] Measurement measure(const Channels& song);

/// Measures the given channel planes at `sample_rate` Hz. Never fails: too
/// little audio or silence shows as absent values, -120 dB peaks and zero
/// durations.
[[nodiscard]] Measurement measure_planes(std::span<const std::vector<float>> planes,
                                         std::uint32_t sample_rate);

/// K-weights one plane (high shelf then high pass, designed for the plane's
/// own rate, from zero state). The output has the input's length.
[[nodiscard]] std::vector<float> k_weight(std::span<const float> plane, std::uint32_t sample_rate);

/// Mean-square power of every block of `block` samples starting every
/// `step` samples, summed over the planes with weight 1.0 each. Blocks
/// cover the shortest plane only; empty when it is shorter than a block.
[[nodiscard]] std::vector<double> block_powers(std::span<const std::vector<float>> planes,
                                               std::size_t block, std::size_t step);

/// Integrated loudness (LUFS) of 400 ms block powers with the absolute gate
/// at -70 LUFS and the relative gate 10 LU below; absent when nothing passes.
[[nodiscard]] std::optional<double> gated_loudness(std::span<const double> powers);

/// Loudness range (LU) of 3 s block powers: the spread between the 10th and
/// 95th percentiles of the blocks above -70 LUFS and 20 LU below their mean;
/// absent when fewer than two blocks pass.
[[nodiscard]] std::optional<double> loudness_range(std::span<const double> powers);

/// True peak of one plane as a linear value (never below its sample peak),
/// by 4x interpolation where a sample reaches half the peak found so far.
[[nodiscard]] float true_peak_of(std::span<const float> plane);

// ------------------------------------------------------------ side file

/// The format tag of the loudness side file.
inline constexpr std::string_view report_schema = "tavelark.loudness/1";

/// The content of a song's loudness side file "{stem}.loudness.json".
struct Report {
    std::string schema{report_schema};
    /// Who measured: "tavelark 0.19.10" from the loudness command.
    std::string measured_by;
    /// The audio file's name (last path component), "" when it has none.
    std::string audio;
    /// The audio file's size in bytes; 0 when it could not be read.
    std::uint64_t bytes = 0;
    /// Stored at the top level of the file, beside the members above.
    Measurement measurement;
    /// Stored as the nested object "quality".
    Quality quality;

    friend bool operator==(const Report&, const Report&) = default;
};

/// Where the loudness side file of `audio` lies: beside it, named
/// "{stem}.loudness.json" after the audio file's stem (invalid UTF-8
/// replaced); appended to the path when it has no file name.
[[nodiscard]] std::filesystem::path sidecar_path(const std::filesystem::path& audio);

/// Decodes `audio` with its channels, measures its loudness and judges its quality; a song with a
/// NaN sample is damaged (`Decode`). The decoder's error is passed on unchanged.
[[nodiscard]] std::expected<Report, DecodeError> measure_file(const std::filesystem::path& audio,
                                                              std::string_view measured_by);

/// The side file's text: pretty JSON, absent loudness values, bitrate and
/// bandwidth as null, an absent sounding time left out, no final newline.
[[nodiscard]] std::string report_json(const Report& report);

/// Why `write_report` did not write the side file.
struct ReportWriteError {
    enum class Kind : std::uint8_t {
        Io,        ///< os: the system's description and " (os error N)"
        NotFinite, ///< field, value: "the measured {field} is {value}, not a finite number"
    };
    Kind kind = Kind::Io;
    core::OsError os;
    /// The side file's name of the number that is not finite.
    std::string_view field;
    double value = 0.0;

    [[nodiscard]] std::string message() const;
};

/// Writes `report_json` to `sidecar_path(audio)` through the replacement
/// rule (`core::FileReplacement`: a temporary beside it renamed into place,
/// so an earlier side file is never left half written; a symbolic link or
/// anything but a regular file at that name is refused and never written
/// through).
/// A measured number that is not finite would be written as null, which no
/// reader takes for a number, so such a report is refused with `NotFinite`
/// before anything is written. `Io` with the system's error when the write
/// fails. The temporary is named for process `pid` (`core::temporary_path`).
[[nodiscard]] std::expected<void, ReportWriteError>
write_report(const std::filesystem::path& audio, const Report& report, std::int64_t pid);

/// Parses a side file's text; none for anything but one JSON object of the
/// report's shape with the schema tag "tavelark.loudness/1" (duplicate keys,
/// trailing text, a missing required key or a wrong type included).
[[nodiscard]] std::optional<Report> parse_report(std::string_view text);

/// The report in the side file beside `audio`; none when it is missing,
/// unreadable, not a regular file, over 1 MiB, not UTF-8 or not a valid
/// report. Never reports why.
[[nodiscard]] std::optional<Report> read_report(const std::filesystem::path& audio);

/// JSON field readers and writers of the side file's records.
void write_json(core::json::Writer& w, const Report& report);
void write_json(core::json::Writer& w, const Quality& quality);
void write_json(core::json::Writer& w, const Issue& issue);
bool read_json(core::json::Reader& r, Report& report);
bool read_json(core::json::Reader& r, Quality& quality);
bool read_json(core::json::Reader& r, Issue& issue);

} // namespace tavelark::audio
