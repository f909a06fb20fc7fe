#include "lyrics/align.hpp"

#include "lyrics/emissions.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace tavelark::lyrics {

namespace {

// Seconds given to each estimated word at an open end of the song.
constexpr double open_end_word_s = 0.3;
// The least span confidence a word's mean takes the logarithm of.
constexpr double least_conf = 0.000001;

double frame_time(std::size_t frame) {
    return static_cast<double>(frame) * frame_s;
}

} // namespace

std::vector<AlignedLine> place(const Transcript& transcript, std::span<const TokenSpan> spans) {
    std::vector<AlignedLine> lines;
    lines.reserve(transcript.lines().size());
    std::size_t cursor = 0;
    bool first_heard = true;
    for (const Line& source : transcript.lines()) {
        AlignedLine& line = lines.emplace_back();
        line.text = source.text;
        line.words.reserve(source.words.size());
        for (const Word& written : source.words) {
            AlignedWord& word = line.words.emplace_back();
            word.text = written.text;
            const std::size_t separator = first_heard ? 0 : 1;
            const bool has_spans = !written.tokens.empty() &&
                                   cursor + separator + written.tokens.size() <= spans.size();
            assert(written.tokens.empty() || has_spans);
            if (!has_spans) {
                word.estimated = true;
                continue;
            }
            cursor += separator;
            first_heard = false;
            double log_sum = 0.0;
            for (std::size_t k = 0; k < written.tokens.size(); ++k) {
                const TokenSpan& span = spans[cursor + k];
                word.chars.emplace_back(frame_time(span.start), frame_time(span.end));
                log_sum += std::log(std::fmax(static_cast<double>(span.conf), least_conf));
            }
            cursor += written.tokens.size();
            word.start = word.chars.front().first;
            word.end = word.chars.back().second;
            word.conf =
                static_cast<float>(std::exp(log_sum / static_cast<double>(written.tokens.size())));
        }
    }
    // Estimated runs cross line ends: they are found over the song's words.
    std::vector<AlignedWord*> all;
    for (AlignedLine& line : lines) {
        for (AlignedWord& word : line.words) {
            all.push_back(&word);
        }
    }

    for (std::size_t i = 0; i < all.size();) {
        if (!all[i]->estimated) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < all.size() && all[j]->estimated) {
            ++j;
        }
        const std::size_t n = j - i;
        const bool before = i > 0;
        const bool after = j < all.size();
        double a = 0.0;
        double b = 0.0;
        if (before && after) {
            a = all[i - 1]->end;
            b = std::max(all[j]->start, a);
        } else if (after) {
            b = all[j]->start;
            a = std::max(b - open_end_word_s * static_cast<double>(n), 0.0);
        } else if (before) {
            a = all[i - 1]->end;
            b = a + open_end_word_s * static_cast<double>(n);
        }
        for (std::size_t k = 0; k < n; ++k) {
            AlignedWord& word = *all[i + k];
            word.start = a + (b - a) * static_cast<double>(k) / static_cast<double>(n);
            word.end = a + (b - a) * static_cast<double>(k + 1) / static_cast<double>(n);
        }
        i = j;
    }

    for (AlignedLine& line : lines) {
        if (!line.words.empty()) {
            line.start = line.words.front().start;
            line.end = line.words.back().end;
        }
    }
    return lines;
}

} // namespace tavelark::lyrics
