/*
 * Builds 16-bit PCM WAV files in memory and writes each one whole. wav_bytes16 makes the header
 * and the samples in a single buffer, and the two writers hand that buffer to the file replacement
 * as text, differing only in where the samples and the channel count come from.
 */
#include "audio/wav.hpp"

#include "core/fs.hpp"
#include "core/numeric.hpp"
#include "core/replace.hpp"

#include <algorithm>
#include <string_view>

namespace tavelark::audio {

std::vector<std::uint8_t> wav_bytes16(std::span<const float> samples, std::size_t channels,
                                      std::uint32_t sample_rate) {
    const auto ch = static_cast<std::uint16_t>(std::clamp<std::size_t>(channels, 1, 65535));
    const std::uint32_t rate = std::max<std::uint32_t>(sample_rate, 1);
    const std::uint16_t block_align = static_cast<std::uint16_t>(ch * 2u);
    // The size fields are 32-bit: a data chunk of 2^31 samples or more is
    // marked with the largest size, and the RIFF size wraps as the format's
    // 32-bit arithmetic does.
    const std::uint32_t data_size = samples.size() >= (std::size_t{1} << 31)
                                        ? 0xFFFFFFFFu
                                        : static_cast<std::uint32_t>(samples.size() * 2);
    // The header is 12 bytes of RIFF, 24 of "fmt " and 8 of data chunk heading. The lambdas write
    // through `dst` without a bounds check, so the fields written must add up to exactly 44.
    std::vector<std::uint8_t> out(44 + samples.size() * 2);
    std::uint8_t* dst = out.data();
    auto text = [&](std::string_view four) {
        for (char c : four) {
            *dst++ = static_cast<std::uint8_t>(c);
        }
    };
    // Low byte first, as WAV requires, whatever the machine's own order.
    auto u16 = [&](std::uint16_t v) {
        *dst++ = static_cast<std::uint8_t>(v & 0xFF);
        *dst++ = static_cast<std::uint8_t>(v >> 8);
    };
    auto u32 = [&](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) {
            *dst++ = static_cast<std::uint8_t>((v >> shift) & 0xFF);
        }
    };
    text("RIFF");
    // Counts everything after the first eight bytes, 44 - 8 = 36 plus the data: 100 samples give
    // 200 data bytes, a size of 236 and a file of 244.
    u32(data_size + 36u);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1); // integer PCM
    u16(ch);
    u32(rate);
    // Bytes per second: 44100 frames of stereo at 4 bytes each give 176400.
    u32(rate * block_align);
    u16(block_align);
    u16(16);
    text("data");
    u32(data_size);
    for (float s : samples) {
        // -1.0 maps to -32767, never -32768; NaN to 0.
        const auto v = core::saturating_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
        // The conversion keeps the two's complement bits: -1.0 becomes -32767, or 0x8001, stored
        // as 01 80.
        const auto bits = static_cast<std::uint16_t>(v);
        *dst++ = static_cast<std::uint8_t>(bits & 0xFF);
        *dst++ = static_cast<std::uint8_t>(bits >> 8);
    }
    return out;
}

std::expected<void, core::OsError> write_wav16(const std::filesystem::path& path,
                                               const Channels& audio, std::int64_t pid,
                                               core::Links links) {
    // The temporary vector lives until the full call ends, so the view from as_text stays valid
    // during the write.
    return core::FileReplacement::write_whole(
        path, as_text(wav_bytes16(audio.samples, audio.channels, audio.sample_rate)), pid, links);
}

std::expected<void, core::OsError> write_mono_wav16(const std::filesystem::path& path,
                                                    std::span<const float> samples,
                                                    std::uint32_t sample_rate, std::int64_t pid,
                                                    core::Links links) {
    return core::FileReplacement::write_whole(path, as_text(wav_bytes16(samples, 1, sample_rate)),
                                              pid, links);
}

} // namespace tavelark::audio
