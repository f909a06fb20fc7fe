#include "cli/commands.hpp"

#include "audio/decode.hpp"
#include "audio/demo.hpp"
#include "audio/wav.hpp"
#include "cli/generate.hpp"
#include "core/os_error.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <ostream>
#include <system_error>

namespace tavelark::cli {
namespace {

struct DemoSong {
    const char *stem;
    const char *title;
    const char *artist;
    audio::AudioData (*render)();
};

// Rendered in this order.
constexpr std::array<DemoSong, 2> demo_songs{{
    {"circuit-breaker", "Circuit Breaker", "The Null Pointers", audio::render_demo_song},
    {"solder-groove", "Solder Groove", "The Null Pointers", audio::render_groove_song},
}};

} // namespace

std::uint8_t run_demo(const DemoArgs &args, std::ostream &out, std::ostream &err) {
    std::error_code ec;
    std::filesystem::create_directories(args.out_dir, ec);
    if (ec) {
        err << fmt::format("cannot create `{}`: {}\n", core::display(args.out_dir), ec.message());
        return 2;
    }
    for (const DemoSong &song : demo_songs) {
        err << fmt::format("rendering \"{}\" by {}\u2026\n", song.title, song.artist);
        err.flush();
        audio::AudioData rendered = song.render();
        const Path wav = args.out_dir / fmt::format("{}.wav", song.stem);
        const double duration_s = rendered.duration_s();
        audio::Channels mono;
        mono.samples = std::move(rendered.samples);
        mono.channels = 1;
        mono.sample_rate = rendered.sample_rate;
        if (auto written = audio::write_wav16(wav, mono); !written) {
            err << fmt::format("cannot write `{}`: {}\n", core::display(wav),
                               written.error().message());
            return 2;
        }
        out << fmt::format("Wrote `{}` ({:.0f} s)\n", core::display(wav), duration_s);
        out.flush();
        const Path chart = args.out_dir / fmt::format("{}.chart.json", song.stem);
        // Charted from the written file, so the analysis hears exactly what was stored.
        if (const auto status =
                generate(wav, std::string(song.title), song.artist, chart, out, err);
            status != 0) {
            return status;
        }
    }
    return 0;
}

} // namespace tavelark::cli
