#include "cli/commands.hpp"

#include "audio/decode.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <ostream>

namespace tavelark::cli {
namespace {

/// True when `out` names the same file as `song` (same device and inode),
/// however the two paths are spelled: through links, "..", or a hard link.
bool same_file(const Path& song, const Path& out) {
    struct stat a {};
    struct stat b {};
    return ::stat(song.c_str(), &a) == 0 && ::stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace

std::uint8_t run_decode(const DecodeArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    auto decoded = audio::decode_file(args.audio);
    if (!decoded) {
        err << decoded.error().message() << '\n';
        return 1;
    }
    Path target = args.out ? *args.out : Path(args.audio).replace_extension("decoded.wav");
    const std::string shown = audio::display_path(target);
    // Writing over the song would destroy the very file being decoded.
    if (same_file(args.audio, target)) {
        err << fmt::format("cannot write `{}`: it is the song being decoded\n", shown);
        return 1;
    }
    const double duration_s = decoded->duration_s();
    const std::uint32_t rate = decoded->sample_rate;
    const std::uint32_t priming = decoded->priming;
    audio::Channels mono;
    mono.samples = std::move(decoded->samples);
    mono.channels = 1;
    mono.sample_rate = rate;
    if (auto written = audio::write_wav16(target, mono); !written) {
        err << fmt::format("cannot write `{}`: {}\n", shown, written.error().message());
        return 1;
    }
    out << fmt::format("wrote {} \u2014 {:.3f} s mono at {} Hz, {} priming sample(s) skipped\n",
                       shown, duration_s, rate, priming);
    return 0;
}

} // namespace tavelark::cli
