/*
 * Gathers facts about one song folder and groups songs whose audio has the same fingerprint text.
 * A file is hashed in a single streamed pass, and the resulting text is the form of key that the
 * grouping compares. Loudness facts are copied out of a report, lyric facts combine checks on
 * neighbouring files with counts of the lyrics read, and features come from decoded samples.
 * Failures come back as none or false, with no reason attached. The functions share no mutable
 * state and can be called in any order.
 */
#include "library/folder.hpp"

#include "audio/decode.hpp"
#include "audio/loudness.hpp"
#include "chart/lyrics.hpp"
#include "core/fs.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <limits>
#include <map>
#include <span>

namespace tavelark::library::folder {

namespace {

// The constants of `core::fnv1a64`, repeated here because a fingerprint
// feeds the hash one buffer at a time.
constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

// Refuses a value that is too large instead of cutting it: 4294967296 gives none, where a bare
// cast would give 0.
template <class T> std::optional<std::uint32_t> fits_u32(T value) {
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

// The hash and length carry over between reads, so the result does not depend on how many bytes
// each read returns. An empty file gives the offset basis and length 0.
std::optional<Fingerprint> fingerprint(const core::FileDescriptor& file) {
    std::vector<char> buffer(fingerprint_buffer_bytes);
    Fingerprint print{fnv_offset_basis, 0};
    while (true) {
        const auto got = file.read_some(buffer);
        if (!got) {
            return std::nullopt;
        }
        if (*got == 0) {
            return print;
        }
        for (std::size_t i = 0; i < *got; ++i) {
            // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed,
            // which would flip the upper bits of the hash. FNV-1a needs the XOR before the
            // multiplication, and the product wraps modulo 2^64.
            print.hash ^= static_cast<unsigned char>(buffer[i]);
            print.hash *= fnv_prime;
        }
        print.length += *got;
    }
}

std::optional<Fingerprint> fingerprint(const std::filesystem::path& path) {
    const auto file = core::open_regular_file(path, audio::audio_file_size_limit);
    if (!file) {
        return std::nullopt;
    }
    return fingerprint(*file);
}

// Zero padding gives equal prints one spelling: hash 0x2a with length 10 becomes
// "fnv1a64:000000000000002a:10".
std::string fingerprint_text(const Fingerprint& print) {
    return fmt::format("fnv1a64:{:016x}:{}", print.hash, print.length);
}

std::optional<LoudnessFacts> read_loudness_facts(const std::filesystem::path& audio) {
    const std::optional<audio::Report> report = audio::read_report(audio);
    if (!report) {
        return std::nullopt;
    }
    const audio::Measurement& m = report->measurement;
    LoudnessFacts facts{
        .size_bytes = report->bytes,
        .duration_s = m.duration_s,
        .sounding_s = m.sounding_s,
        .loudness_lufs = m.integrated_lufs,
        .loudness_range_lu = m.loudness_range_lu,
        .sample_rate = report->quality.sample_rate,
        .bitrate_kbps = report->quality.bitrate_kbps,
        .channels = std::nullopt,
        .lossy = report->quality.lossy,
    };
    // Checked before narrowing, since 65536 channels would otherwise be stored as 0.
    if (report->quality.channels <= std::numeric_limits<std::uint16_t>::max()) {
        facts.channels = static_cast<std::uint16_t>(report->quality.channels);
    }
    return facts;
}

LyricFacts lyric_facts(const std::filesystem::path& audio, const std::filesystem::path& chart) {
    LyricFacts facts;
    facts.exists = chart::lyrics_exist_beside(audio, chart);
    std::filesystem::path words = audio;
    // Only the last extension is replaced: "a.b.mp3" looks for "a.b.words.json".
    words.replace_extension("words.json");
    struct stat info {};
    facts.words_file = ::stat(words.c_str(), &info) == 0;
    facts.word_level = chart::alignment_is_word_level(words);
    count_lyrics(chart::lyrics_beside(audio, chart), facts);
    return facts;
}

// Clears the three fields first, so a reused `facts` keeps no old counts. Lyrics that were read
// but hold no lines give 0, 0 and false, which differs from none.
void count_lyrics(const std::optional<chart::Lyrics>& lyrics, LyricFacts& facts) {
    facts.lines.reset();
    facts.words.reset();
    facts.synced.reset();
    if (!lyrics) {
        return;
    }
    std::size_t word_total = 0;
    for (const chart::LyricLine& line : *lyrics) {
        word_total += line.words.size();
    }
    facts.lines = fits_u32(lyrics->size());
    facts.words = fits_u32(word_total);
    facts.synced = !lyrics->empty();
}

std::optional<audio::features::Features> measure_features(const std::filesystem::path& audio) {
    return features_of(audio::decode_file(audio));
}

std::optional<audio::features::Features>
features_of(const std::expected<audio::AudioData, audio::DecodeError>& decoded) {
    if (!decoded) {
        return std::nullopt;
    }
    return audio::features::measure(decoded->samples, decoded->sample_rate);
}

bool is_chart_candidate(std::string_view name) {
    if (name.size() <= 4 || name.starts_with('.') || !name.ends_with(".json")) {
        return false;
    }
    for (const std::string_view reserved :
         {"song.json", "chart-active.json", "bridge-source.json"}) {
        if (name == reserved) {
            return false;
        }
    }
    // The leading dot is part of the match: "take.words.json" is refused, while a plain
    // "words.json" passes.
    for (const std::string_view side : {".context.json", ".loudness.json", ".words.json"}) {
        if (name.ends_with(side)) {
            return false;
        }
    }
    return true;
}

std::vector<Duplicate> duplicates(const std::vector<SongPrint>& prints) {
    struct Group {
        std::vector<const SongPrint*> members;
        std::size_t plain = 0;
    };
    // Character traits compare chars as unsigned bytes: byte order.
    std::map<std::string_view, Group> groups;
    // The map keys and member pointers refer into `prints`, which must stay unchanged until the
    // titles are copied out below.
    for (const SongPrint& print : prints) {
        Group& group = groups[print.content_hash];
        group.members.push_back(&print);
        if (!print.is_twin) {
            ++group.plain;
        }
    }
    std::vector<Duplicate> found;
    for (const auto& [hash, group] : groups) {
        // One song with two twins has a plain count of 1 and is skipped; two plain songs with one
        // twin are reported with three titles.
        if (group.plain < 2) {
            continue;
        }
        Duplicate duplicate{std::string(hash), {}};
        duplicate.titles.reserve(group.members.size());
        for (const SongPrint* member : group.members) {
            duplicate.titles.push_back(member->title);
        }
        found.push_back(std::move(duplicate));
    }
    return found;
}

} // namespace tavelark::library::folder
