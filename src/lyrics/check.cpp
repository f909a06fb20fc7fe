/*
 * Turns a finished alignment into two things a person can check: a click track laid over the song
 * and a printed sheet. Both functions walk the lines and their words in stored order, keep no
 * state and leave the alignment unchanged; one collects bare start times for the click mixer, the
 * other builds text.
 */
#include "lyrics/check.hpp"

#include "audio/mark.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tavelark::lyrics {

audio::AudioData check_track(const audio::AudioData& song, const Alignment& alignment) {
    std::vector<double> starts_s;
    for (const AlignedLine& line : alignment.lines) {
        for (const AlignedWord& word : line.words) {
            starts_s.push_back(word.start_s);
        }
    }
    // A rate of 0 becomes 1, and the track carries the rate the clicks were placed at.
    const std::uint32_t rate = std::max<std::uint32_t>(song.sample_rate, 1);
    audio::AudioData track;
    track.samples = audio::clicks_over(song.samples, rate, starts_s);
    track.sample_rate = rate;
    return track;
}

std::string word_sheet(const Alignment& alignment) {
    std::string sheet;
    for (std::size_t i = 0; i < alignment.lines.size(); ++i) {
        const AlignedLine& line = alignment.lines[i];
        sheet +=
            fmt::format("{:>3}. [{}] ", i + 1, core::pad_left(core::fixed(line.start_s, 3), 8));
        for (const AlignedWord& word : line.words) {
            sheet += fmt::format("{}{}({})  ", core::Outside{word.text}, word.estimated ? "*" : "",
                                 core::fixed(word.start_s, 3));
        }
        sheet += '\n';
    }
    sheet += "\n* = estimated (no acoustic evidence of its own)\n";
    return sheet;
}

} // namespace tavelark::lyrics
