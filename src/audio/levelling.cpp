/*
 * Measures one song's loudness, optionally storing the report in its side file, and separately
 * works out from a report the gain in dB that levels a song.
 */
#include "audio/levelling.hpp"

#include "audio/decode.hpp"
#include "chart/song_folder.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tavelark::audio::levelling {
std::expected<MeasuredSong, std::string> measure_one(const std::filesystem::path& target,
                                                     bool write, std::int64_t pid) {
    auto audio = chart::song_audio(target);
    if (!audio) {
        return std::unexpected(audio.error().message());
    }
    auto report = measure_file(*audio, measured_by);
    if (!report) {
        return std::unexpected(report.error().message());
    }
    // A failed write fails the whole call, although the measurement itself succeeded.
    if (write) {
        if (auto written = write_report(*audio, *report, pid); !written) {
            return std::unexpected(fmt::format("cannot write `{}`: {}",
                                               core::display(sidecar_path(*audio)),
                                               written.error().message()));
        }
    }
    MeasuredSong row;
    row.report = std::move(*report);
    row.title = core::lossy_utf8(audio->stem().native());
    return row;
}

Gain gain_of(const Report& report) {
    const Measurement& m = report.measurement;
    if (!m.integrated_lufs) {
        return {};
    }
    const double wanted = target_lufs - *m.integrated_lufs;
    const double allowed = ceiling_dbtp - m.true_peak_dbtp;
    Gain gain;
    // With a non-finite level the gain stays 0, while peak_limited is still worked out below.
    if (std::isfinite(*m.integrated_lufs) && std::isfinite(m.true_peak_dbtp)) {
        // At -20 LUFS with a -3 dBTP peak, wanted is 4 and allowed is 2, so the gain is 2 dB and
        // peak_limited is set.
        gain.db = std::clamp(std::min(wanted, allowed), -gain_limit_db, gain_limit_db);
    }
    gain.peak_limited = wanted > allowed + peak_tolerance_db;
    return gain;
}

} // namespace tavelark::audio::levelling
