#include "support/audio_fixtures.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tavelark::test {
namespace {

std::string be32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    }
    return out;
}

std::uint32_t read_be32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return v;
}

} // namespace

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-nostdin", "-v", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = run_process("/usr/bin/ffmpeg", all);
    ASSERT_EQ(r.status, 0) << r.err;
}

std::string impulse_source(std::size_t at, std::uint32_t rate, double seconds, int channels,
                           double level) {
    std::string expr = "if(eq(n\\," + std::to_string(at) + ")\\," + std::to_string(level) + "\\,0)";
    std::string exprs = expr;
    for (int c = 1; c < channels; ++c) {
        exprs += "|" + expr;
    }
    return "aevalsrc=" + exprs + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
}

void make_impulse(const std::filesystem::path& out, std::size_t at,
                  const std::vector<std::string>& codec_args, int channels) {
    std::vector<std::string> args{"-f", "lavfi", "-i", impulse_source(at, 44100, 2.0, channels)};
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back(out.string());
    ffmpeg(args);
}

std::size_t peak_index(std::span<const float> samples) {
    std::size_t best = 0;
    float best_value = -1.0f;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > best_value) {
            best_value = std::fabs(samples[i]);
            best = i;
        }
    }
    return best;
}

std::string mp4_box(const std::string& type, const std::string& payload) {
    return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
}

std::string smpb_udta(const std::string& value) {
    const std::string zero4(4, '\0');
    const std::string entry = mp4_box("----", mp4_box("mean", zero4 + "com.apple.iTunes") +
                                                  mp4_box("name", zero4 + "iTunSMPB") +
                                                  mp4_box("data", be32(1) + zero4 + value));
    const std::string hdlr = mp4_box("hdlr", zero4 + zero4 + "mdirappl" + std::string(9, '\0'));
    return mp4_box("udta", mp4_box("meta", zero4 + hdlr + mp4_box("ilst", entry)));
}

void patch_m4a(const std::filesystem::path& path, const std::string& extra, bool drop_edit_lists) {
    std::string bytes = read_file(path);
    const std::size_t moov = bytes.rfind("moov");
    ASSERT_NE(moov, std::string::npos);
    const std::size_t start = moov - 4;
    const std::uint32_t size = read_be32(bytes, start);
    ASSERT_EQ(start + size, bytes.size()) << "the movie box must come last";
    if (drop_edit_lists) {
        for (std::size_t at = bytes.find("edts", start); at != std::string::npos;
             at = bytes.find("edts", at + 4)) {
            bytes.replace(at, 4, "free");
        }
    }
    bytes += extra;
    bytes.replace(start, 4, be32(static_cast<std::uint32_t>(size + extra.size())));
    write_file(path, bytes);
}

} // namespace tavelark::test
