#include "audio/loudness.hpp"

#include "audio/decode.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/numeric.hpp"
#include "core/os_error.hpp"
#include "core/replace.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <numbers>
#include <utility>

namespace tavelark::audio {
namespace {

// BS.1770 block loudness offset: the K-weighting gain at 1 kHz is +0.691 dB.
constexpr double block_offset_db = -0.691;
constexpr double absolute_gate_lufs = -70.0;
constexpr double power_floor = 1e-30;
// A sample counts as sounding above -60 dBFS.
constexpr float sounding_level = 0.001F;

[[nodiscard]] double block_loudness(double power) {
    // fmax passes over NaN, so a power that is not a number reads as the floor.
    return block_offset_db + 10.0 * std::log10(std::fmax(power, power_floor));
}

[[nodiscard]] std::size_t nearest_count(double x) {
    return core::saturating_round<std::size_t>(x);
}

[[nodiscard]] double level_db(float linear) {
    if (!(linear > 0.0F)) {
        return silence_floor_db;
    }
    return std::max(20.0 * std::log10(static_cast<double>(linear)), silence_floor_db);
}

// One second-order section in direct form I.
struct Biquad {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// The BS.1770 pre-filter and RLB high pass, re-derived for the actual rate
// from their analogue prototypes, so no resampling to 48 kHz is needed.
[[nodiscard]] Biquad shelf_stage(double fs) {
    constexpr double q = 0.7071752369554196;
    constexpr double vh = 1.5848647011308556;          // +4 dB
    constexpr double vb = 1.2587209302325617;          // vh^0.4996667741545416
    const double k = std::tan(5284.078578647628 / fs); // pi * 1681.974450955533 Hz
    const double a0 = 1.0 + k / q + k * k;
    return Biquad{
        .b0 = (vh + vb * k / q + k * k) / a0,
        .b1 = 2.0 * (k * k - vh) / a0,
        .b2 = (vh - vb * k / q + k * k) / a0,
        .a1 = 2.0 * (k * k - 1.0) / a0,
        .a2 = (1.0 - k / q + k * k) / a0,
    };
}

[[nodiscard]] Biquad high_pass_stage(double fs) {
    constexpr double q = 0.5003270373238773;
    const double k = std::tan(119.8061151453059 / fs); // pi * 38.13547087602444 Hz
    const double a0 = 1.0 + k / q + k * k;
    // The numerator stays 1, -2, 1: the gain of the prototype at 1 kHz is
    // what the -0.691 dB offset accounts for.
    return Biquad{
        .b0 = 1.0,
        .b1 = -2.0,
        .b2 = 1.0,
        .a1 = 2.0 * (k * k - 1.0) / a0,
        .a2 = (1.0 - k / q + k * k) / a0,
    };
}

constexpr int tp_taps = 17;
constexpr int tp_half = 8;
using TpFilter = std::array<double, tp_taps>;

// Windowed-sinc interpolators for the three in-between positions of 4x
// oversampling (a Hann-like window of +-9 samples).
[[nodiscard]] std::array<TpFilter, 3> true_peak_filters() {
    std::array<TpFilter, 3> filters{};
    constexpr std::array<double, 3> phases{0.25, 0.5, 0.75};
    for (std::size_t p = 0; p < phases.size(); ++p) {
        for (int k = 0; k < tp_taps; ++k) {
            const double t = static_cast<double>(k - tp_half) - phases[p];
            const double sinc =
                std::abs(t) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * t / 9.0);
            filters[p][static_cast<std::size_t>(k)] = sinc * window;
        }
    }
    return filters;
}

} // namespace

namespace {

// The two K-weighting stages in direct form I. The shelf output feeds the
// high pass unrounded; only the stored output is narrowed to f32.
struct KWeighting {
    Biquad shelf;
    Biquad hp;
    double x1 = 0.0, x2 = 0.0; // shelf input history
    double s1 = 0.0, s2 = 0.0; // shelf output history (the high pass's input)
    double h1 = 0.0, h2 = 0.0; // high-pass output history

    explicit KWeighting(std::uint32_t sample_rate) {
        const double fs = std::max(static_cast<double>(sample_rate), 1.0);
        shelf = shelf_stage(fs);
        hp = high_pass_stage(fs);
    }

    float step(float input) {
        const double x = static_cast<double>(input);
        const double s =
            shelf.b0 * x + shelf.b1 * x1 + shelf.b2 * x2 - shelf.a1 * s1 - shelf.a2 * s2;
        const double h = s - 2.0 * s1 + s2 - hp.a1 * h1 - hp.a2 * h2;
        x2 = x1;
        x1 = x;
        s2 = s1;
        s1 = s;
        h2 = h1;
        h1 = h;
        return static_cast<float>(h);
    }
};

// One channel as the meters read it: every `stride`-th sample from `data`,
// `count` of them. A decoded song's channels are read in place from its
// interleaved frames; a plane of its own has a stride of one.
struct PlaneView {
    const float* data = nullptr;
    std::size_t count = 0;
    std::size_t stride = 1;

    [[nodiscard]] std::size_t size() const { return count; }
    float operator[](std::size_t i) const { return data[i * stride]; }
};

PlaneView view_of(std::span<const float> plane) {
    return PlaneView{.data = plane.data(), .count = plane.size(), .stride = 1};
}

// The blocks of `block` samples starting every `step` samples that fit in
// `shortest` samples; none when it is shorter than a block.
struct BlockGrid {
    std::size_t block = 1;
    std::size_t step = 1;
    std::size_t count = 0;

    BlockGrid(std::size_t shortest, std::size_t block_samples, std::size_t step_samples)
        : block(std::max<std::size_t>(block_samples, 1)),
          step(std::max<std::size_t>(step_samples, 1)) {
        count = shortest < block ? 0 : (shortest - block) / step + 1;
    }
    // The number of leading samples whose squares the blocks cover.
    [[nodiscard]] std::size_t last() const { return (count - 1) * step + block; }
};

// Adds each block's mean-square power of one plane to `powers` (one entry
// per block of `grid`, one vector per grid). The plane's running sum of
// squares is walked once for every grid together; only its values at the
// block starts and ends are kept, so a block costs one subtraction however
// long it is. `weigh` turns the plane's n-th sample into the value squared.
template <class Plane, class Weigh>
void add_block_powers(const Plane& plane, Weigh&& weigh, std::span<const BlockGrid> grids,
                      std::span<std::vector<double>> powers) {
    struct Marks {
        std::vector<double> at_start;
        std::vector<double> at_end;
        std::size_t next_start = 0; // block whose start index is next to reach
        std::size_t next_end = 0;   // block whose end index is next to reach
    };
    std::vector<Marks> marks(grids.size());
    std::size_t last = 0;
    bool any = false;
    for (std::size_t g = 0; g < grids.size(); ++g) {
        if (grids[g].count == 0) {
            continue;
        }
        marks[g].at_start.resize(grids[g].count);
        marks[g].at_end.resize(grids[g].count);
        last = std::max(last, grids[g].last());
        any = true;
    }
    if (!any) {
        return;
    }
    double sum = 0.0;
    for (std::size_t k = 0;; ++k) {
        // Here sum == S[k], the sum of the first k squares.
        for (std::size_t g = 0; g < grids.size(); ++g) {
            const BlockGrid& grid = grids[g];
            Marks& m = marks[g];
            while (m.next_start < grid.count && m.next_start * grid.step == k) {
                m.at_start[m.next_start++] = sum;
            }
            while (m.next_end < grid.count && m.next_end * grid.step + grid.block == k) {
                m.at_end[m.next_end++] = sum;
            }
        }
        if (k == last) {
            break;
        }
        const double y = static_cast<double>(weigh(plane[k]));
        sum += y * y;
    }
    for (std::size_t g = 0; g < grids.size(); ++g) {
        const double length = static_cast<double>(grids[g].block);
        for (std::size_t b = 0; b < grids[g].count; ++b) {
            powers[g][b] += (marks[g].at_end[b] - marks[g].at_start[b]) / length;
        }
    }
}

// The largest absolute sample of a plane; NaN is passed over.
template <class Plane> float sample_peak_in(const Plane& plane) {
    float peak = 0.0F;
    const std::size_t len = plane.size();
    for (std::size_t i = 0; i < len; ++i) {
        const float a = std::abs(plane[i]);
        if (a > peak) { // false for NaN, which is passed over
            peak = a;
        }
    }
    return peak;
}

// True peak of one plane from its sample peak `peak`, by 4x interpolation
// where a sample reaches half the peak found so far.
template <class Plane> float true_peak_from(const Plane& plane, float peak) {
    static const std::array<TpFilter, 3> filters = true_peak_filters();
    const std::size_t len = plane.size();
    for (std::size_t i = 0; i < len; ++i) {
        const float a = std::abs(plane[i]);
        const float b = i + 1 < len ? std::abs(plane[i + 1]) : 0.0F;
        // Only where a neighbour reaches half the peak so far can the
        // waveform between samples beat it; quiet stretches are skipped.
        const float half = 0.5F * peak;
        if (!(a >= half) && !(b >= half)) {
            continue;
        }
        const std::size_t first = i >= tp_half ? 0 : tp_half - i;
        const std::size_t end = std::min<std::size_t>(tp_taps, len + tp_half - i);
        for (const TpFilter& h : filters) {
            double y = 0.0;
            for (std::size_t k = first; k < end; ++k) {
                y += h[k] * static_cast<double>(plane[i + k - tp_half]);
            }
            const float v = std::abs(static_cast<float>(y));
            if (v > peak) {
                peak = v;
            }
        }
    }
    return peak;
}

// Measures planes read in place. The song is read a few times over, but
// never copied: neither its channels nor their K-weighted forms are held.
Measurement measure_views(std::span<const PlaneView> planes, std::uint32_t sample_rate) {
    const double fs = std::max(static_cast<double>(sample_rate), 1.0);
    Measurement m;

    std::size_t shortest = 0;
    if (!planes.empty()) {
        shortest = planes.front().size();
        for (const PlaneView& plane : planes) {
            shortest = std::min(shortest, plane.size());
        }
    }
    m.duration_s = static_cast<double>(shortest) / fs;

    std::optional<std::size_t> last_sounding;
    for (const PlaneView& plane : planes) {
        for (std::size_t i = shortest; i-- > 0;) {
            if (std::abs(plane[i]) > sounding_level) {
                if (!last_sounding || i > *last_sounding) {
                    last_sounding = i;
                }
                break;
            }
        }
    }
    m.sounding_s = last_sounding ? static_cast<double>(*last_sounding + 1) / fs : m.duration_s;

    float sample_peak = 0.0F;
    float true_peak = 0.0F;
    for (const PlaneView& plane : planes) {
        const float peak = sample_peak_in(plane);
        sample_peak = std::max(sample_peak, peak);
        true_peak = std::max(true_peak, true_peak_from(plane, peak));
    }
    m.true_peak_dbtp = level_db(true_peak);
    m.sample_peak_dbfs = level_db(sample_peak);

    const std::size_t step = std::max<std::size_t>(nearest_count(0.1 * fs), 1);
    const std::array<BlockGrid, 2> grids{
        BlockGrid(shortest, std::max<std::size_t>(nearest_count(0.4 * fs), 1), step),
        BlockGrid(shortest, std::max<std::size_t>(nearest_count(3.0 * fs), 1), step),
    };
    std::array<std::vector<double>, 2> powers{std::vector<double>(grids[0].count, 0.0),
                                              std::vector<double>(grids[1].count, 0.0)};
    for (const PlaneView& plane : planes) {
        KWeighting filter(sample_rate);
        add_block_powers(
            plane, [&filter](float x) { return filter.step(x); }, grids, powers);
    }
    m.integrated_lufs = gated_loudness(powers[0]);
    m.loudness_range_lu = loudness_range(powers[1]);
    return m;
}

} // namespace

std::vector<float> k_weight(std::span<const float> plane, std::uint32_t sample_rate) {
    KWeighting filter(sample_rate);
    std::vector<float> out(plane.size());
    for (std::size_t n = 0; n < plane.size(); ++n) {
        out[n] = filter.step(plane[n]);
    }
    return out;
}

std::vector<double> block_powers(std::span<const std::vector<float>> planes, std::size_t block,
                                 std::size_t step) {
    if (planes.empty()) {
        return {};
    }
    std::size_t shortest = planes.front().size();
    for (const auto& plane : planes) {
        shortest = std::min(shortest, plane.size());
    }
    const std::array<BlockGrid, 1> grid{BlockGrid(shortest, block, step)};
    std::array<std::vector<double>, 1> powers{std::vector<double>(grid[0].count, 0.0)};
    for (const auto& plane : planes) {
        add_block_powers(
            std::span<const float>(plane), [](float x) { return x; }, grid, powers);
    }
    return std::move(powers[0]);
}

std::optional<double> gated_loudness(std::span<const double> powers) {
    double kept_sum = 0.0;
    std::size_t kept = 0;
    for (const double z : powers) {
        if (block_loudness(z) > absolute_gate_lufs) {
            kept_sum += z;
            ++kept;
        }
    }
    if (kept == 0) {
        return std::nullopt;
    }
    const double relative_gate = block_loudness(kept_sum / static_cast<double>(kept)) - 10.0;

    double sum = 0.0;
    std::size_t passed = 0;
    for (const double z : powers) {
        const double l = block_loudness(z);
        if (l > absolute_gate_lufs && l > relative_gate) {
            sum += z;
            ++passed;
        }
    }
    if (passed == 0) {
        return std::nullopt;
    }
    return block_loudness(sum / static_cast<double>(passed));
}

std::optional<double> loudness_range(std::span<const double> powers) {
    std::vector<double> loudness;
    loudness.reserve(powers.size());
    for (const double z : powers) {
        const double l = block_loudness(z);
        if (l > absolute_gate_lufs) {
            loudness.push_back(l);
        }
    }
    if (loudness.size() < 2) {
        return std::nullopt;
    }
    double energy = 0.0;
    for (const double l : loudness) {
        energy += std::pow(10.0, (l - block_offset_db) / 10.0);
    }
    const double mean = energy / static_cast<double>(loudness.size());
    const double relative_gate =
        10.0 * std::log10(std::fmax(mean, power_floor)) + block_offset_db - 20.0;

    std::vector<double> kept;
    kept.reserve(loudness.size());
    for (const double l : loudness) {
        if (l > relative_gate) {
            kept.push_back(l);
        }
    }
    if (kept.size() < 2) {
        return std::nullopt;
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](double a, double b) { return std::strong_order(a, b) < 0; });
    const double last = static_cast<double>(kept.size() - 1);
    const double hi = kept[nearest_count(last * 0.95)];
    const double lo = kept[nearest_count(last * 0.10)];
    return hi - lo;
}

float true_peak_of(std::span<const float> plane) {
    return true_peak_from(plane, sample_peak_in(plane));
}

Measurement measure(const Channels& song) {
    const std::size_t count = std::max<std::size_t>(song.channels, 1);
    const std::size_t total = song.samples.size();
    std::vector<PlaneView> planes;
    planes.reserve(count);
    for (std::size_t j = 0; j < count; ++j) {
        // As `Channels::plane`: every count-th sample from the j-th on.
        planes.push_back(PlaneView{
            .data = total > j ? song.samples.data() + j : song.samples.data(),
            .count = total > j ? (total - j + count - 1) / count : 0,
            .stride = count,
        });
    }
    return measure_views(planes, song.sample_rate);
}

Measurement measure_planes(std::span<const std::vector<float>> planes, std::uint32_t sample_rate) {
    std::vector<PlaneView> views;
    views.reserve(planes.size());
    for (const auto& plane : planes) {
        views.push_back(view_of(plane));
    }
    return measure_views(views, sample_rate);
}

// ------------------------------------------------------------ side file

namespace {

namespace json = core::json;

constexpr std::array<std::string_view, 3> verdict_names{"good", "fair", "poor"};

// The last component of `path` when it is a plain name, with trailing
// separators and "." passed over ("dir/song.mp3/." names song.mp3), and the
// path before it. Nothing for an empty path, a root or a trailing "..".
struct NamedPath {
    std::filesystem::path parent;
    std::filesystem::path name;
};

[[nodiscard]] std::optional<NamedPath> split_name(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts(path.begin(), path.end());
    while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) {
        parts.pop_back();
    }
    if (parts.empty() || parts.back() == ".." || parts.back().has_root_directory() ||
        parts.back().has_root_name()) {
        return std::nullopt;
    }
    NamedPath named;
    named.name = parts.back();
    parts.pop_back();
    for (const std::filesystem::path& part : parts) {
        named.parent /= part;
    }
    return named;
}

// The file name up to its last '.', or all of it when that dot is the
// name's first character or there is none.
[[nodiscard]] std::string stem_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::string(name);
    }
    return std::string(name.substr(0, dot));
}

bool read_verdict(json::Reader& r, Verdict& out) {
    std::size_t index = 0;
    if (!r.enumeration(verdict_names, "Verdict", index)) {
        return false;
    }
    out = static_cast<Verdict>(index);
    return true;
}

} // namespace

void write_json(json::Writer& w, const Issue& issue) {
    w.begin_object();
    w.field("severity", verdict_name(issue.severity));
    w.field("what", issue.what);
    w.end_object();
}

void write_json(json::Writer& w, const Quality& quality) {
    w.begin_object();
    w.field("sample_rate", quality.sample_rate);
    w.field("channels", quality.channels);
    w.field("bitrate_kbps", quality.bitrate_kbps);
    w.field("lossy", quality.lossy);
    w.field("bandwidth_hz", quality.bandwidth_hz);
    w.field("clipping_share", quality.clipping_share);
    w.field("dc_offset", quality.dc_offset);
    w.field("verdict", verdict_name(quality.verdict));
    w.field("issues", quality.issues);
    w.end_object();
}

void write_json(json::Writer& w, const Report& report) {
    const Measurement& m = report.measurement;
    w.begin_object();
    w.field("schema", report.schema);
    w.field("measured_by", report.measured_by);
    w.field("audio", report.audio);
    w.field("bytes", report.bytes);
    // The game reads a missing loudness as null, so these two are written
    // even when absent; only the sounding time may be left out.
    w.field("integrated_lufs", m.integrated_lufs);
    w.field("loudness_range_lu", m.loudness_range_lu);
    w.field("true_peak_dbtp", m.true_peak_dbtp);
    w.field("sample_peak_dbfs", m.sample_peak_dbfs);
    w.field("duration_s", m.duration_s);
    w.field_if("sounding_s", m.sounding_s);
    w.field("quality", report.quality);
    w.end_object();
}

bool read_json(json::Reader& r, Issue& issue) {
    return r.record("Issue", [&](json::Fields& f) {
        f.required_with("severity",
                        [&](json::Reader& fr) { return read_verdict(fr, issue.severity); });
        f.required("what", issue.what);
    });
}

bool read_json(json::Reader& r, Quality& quality) {
    return r.record("Quality", [&](json::Fields& f) {
        f.required("sample_rate", quality.sample_rate);
        f.required("channels", quality.channels);
        f.optional("bitrate_kbps", quality.bitrate_kbps);
        f.required("lossy", quality.lossy);
        f.optional("bandwidth_hz", quality.bandwidth_hz);
        f.required("clipping_share", quality.clipping_share);
        f.required("dc_offset", quality.dc_offset);
        f.required_with("verdict",
                        [&](json::Reader& fr) { return read_verdict(fr, quality.verdict); });
        f.required("issues", quality.issues);
    });
}

bool read_json(json::Reader& r, Report& report) {
    Measurement& m = report.measurement;
    return r.record("Report", [&](json::Fields& f) {
        f.required("schema", report.schema);
        f.required("measured_by", report.measured_by);
        f.required("audio", report.audio);
        f.required("bytes", report.bytes);
        f.optional("integrated_lufs", m.integrated_lufs);
        f.optional("loudness_range_lu", m.loudness_range_lu);
        f.required("true_peak_dbtp", m.true_peak_dbtp);
        f.required("sample_peak_dbfs", m.sample_peak_dbfs);
        f.required("duration_s", m.duration_s);
        f.optional("sounding_s", m.sounding_s);
        f.required("quality", report.quality);
    });
}

std::filesystem::path sidecar_path(const std::filesystem::path& audio) {
    const std::optional<NamedPath> named = split_name(audio);
    if (!named) {
        return audio / ".loudness.json";
    }
    const std::string stem = stem_of(core::lossy_utf8(named->name.native()));
    return named->parent / (stem + ".loudness.json");
}

namespace {

constexpr std::string_view nan_sample_detail = "damaged audio data (a sample is not a number)";

} // namespace

std::expected<Report, DecodeError> measure_file(const std::filesystem::path& audio,
                                                std::string_view measured_by) {
    auto song = decode_file_channels(audio);
    if (!song) {
        return std::unexpected(std::move(song.error()));
    }
    // A sample that is not a number has no loudness: the gates pass over it
    // and the verdict sees no fact it spoils, so a measurement of it would
    // rate a broken file good and leave its side file a null to write.
    if (std::ranges::any_of(song->samples, [](float x) { return std::isnan(x); })) {
        return std::unexpected(DecodeError{.kind = DecodeError::Kind::Decode,
                                           .path = core::display(audio),
                                           .detail = std::string(nan_sample_detail)});
    }
    Report report;
    report.measured_by = std::string(measured_by);
    const std::optional<NamedPath> named = split_name(audio);
    report.audio = named ? core::lossy_utf8(named->name.native()) : std::string();
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(audio, ec);
    report.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
    report.measurement = measure(*song);
    report.quality =
        assess(*song, report.bytes, is_lossy(audio), report.measurement.true_peak_dbtp);
    return report;
}

std::string report_json(const Report& report) {
    return json::to_pretty(report);
}

std::string ReportWriteError::message() const {
    if (kind == Kind::NotFinite) {
        return fmt::format("the measured {} is {}, not a finite number", field,
                           core::display_f64(value));
    }
    return os.message();
}

std::expected<void, ReportWriteError> write_report(const std::filesystem::path& audio,
                                                   const Report& report, std::int64_t pid) {
    const Measurement& m = report.measurement;
    const Quality& q = report.quality;
    // Every number of the file, by its name there; absent values are written
    // as null on purpose and pass.
    const std::pair<std::string_view, std::optional<double>> numbers[] = {
        {"integrated_lufs", m.integrated_lufs},
        {"loudness_range_lu", m.loudness_range_lu},
        {"true_peak_dbtp", m.true_peak_dbtp},
        {"sample_peak_dbfs", m.sample_peak_dbfs},
        {"duration_s", m.duration_s},
        {"sounding_s", m.sounding_s},
        {"bandwidth_hz", q.bandwidth_hz},
        {"clipping_share", q.clipping_share},
        {"dc_offset", q.dc_offset},
    };
    for (const auto& [field, number] : numbers) {
        if (number && !std::isfinite(*number)) {
            return std::unexpected(ReportWriteError{.kind = ReportWriteError::Kind::NotFinite,
                                                    .os = {},
                                                    .field = field,
                                                    .value = *number});
        }
    }
    const std::string text = report_json(report);
    if (auto written =
            core::FileReplacement::write_whole(sidecar_path(audio), text, pid, core::Links::Refuse);
        !written) {
        return std::unexpected(ReportWriteError{.kind = ReportWriteError::Kind::Io,
                                                .os = std::move(written.error()),
                                                .field = {},
                                                .value = 0.0});
    }
    return {};
}

std::optional<Report> parse_report(std::string_view text) {
    json::Reader r(text);
    // The array form is accepted for the nested records only: the side file
    // itself is always an object.
    if (r.peek() != json::Next::Object) {
        return std::nullopt;
    }
    Report report;
    if (!read_json(r, report) || !r.finish()) {
        return std::nullopt;
    }
    if (report.schema != report_schema) {
        return std::nullopt;
    }
    return report;
}

std::optional<Report> read_report(const std::filesystem::path& audio) {
    // One report of a few hundred bytes; nothing near this is one.
    constexpr std::uint64_t report_size_limit = 1048576;
    const auto text = core::read_regular_file(sidecar_path(audio), report_size_limit);
    if (!text || !core::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    return parse_report(*text);
}

} // namespace tavelark::audio
