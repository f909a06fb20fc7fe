#include "audio/decode.hpp"
#include "audio/wav.hpp"
#include "cli/commands.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/replace.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <ostream>

namespace tavelark::cli {

std::uint8_t run_decode(const DecodeArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    auto decoded = audio::decode_file(args.audio);
    if (!decoded) {
        err << core::Outside{decoded.error().message()} << '\n';
        return 1;
    }
    const Output target =
        args.out ? *args.out : Output(Path(args.audio).replace_extension("decoded.wav"));
    // Writing over the song would destroy the very file being decoded.
    const auto checked =
        target.check({.stores = core::DataStores::of(env.data_dir),
                      .files = {{.path = args.audio, .what = "the song being decoded"}}});
    if (!checked) {
        err << core::Outside{checked.error().message()} << '\n';
        return checked.error().is_games_file() ? 2 : 1;
    }
    const core::Outside shown{checked->path()};
    const double duration_s = decoded->duration_s();
    const std::uint32_t rate = decoded->sample_rate;
    const std::uint32_t priming = decoded->priming;
    // The default name lies in the song's folder: never written through a
    // link planted there. A path the user gave is theirs to point anywhere.
    if (const auto written =
            checked->replace(audio::as_text(audio::wav_bytes16(decoded->samples, 1, rate)), env.pid,
                             args.out ? core::Links::Follow : core::Links::Refuse);
        !written) {
        err << fmt::format(
            "cannot write `{}`: {}\n", shown,
            core::Outside{core::replacement_failure(written.error(), checked->path())});
        return 1;
    }
    out << fmt::format("wrote {} \u2014 {:.3f} s mono at {} Hz, {} priming sample(s) skipped\n",
                       shown, duration_s, rate, priming);
    return 0;
}

} // namespace tavelark::cli
