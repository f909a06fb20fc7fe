#include "chart/classic/chords.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tavelark::chart {
namespace {

// Notes struck this close to the instant count as struck with it.
constexpr double strike_window_s = 0.06;
// Quieter notes are too uncertain to count.
constexpr float min_amplitude = 0.35F;
// Intervals above a note where its strongest overtones lie: the octave, the
// octave and fifth, two octaves, two octaves and a major third, two octaves
// and a fifth.
constexpr std::array<int, 5> overtone_semitones = {12, 19, 24, 28, 31};
// An overtone is dropped when it is weaker than this share of its root.
constexpr float overtone_share = 0.8F;
// More pitch classes than this are reported as this many.
constexpr std::size_t max_reported_classes = 3;

} // namespace

std::optional<Evidence> evidence_at(const PolyFile& file, double t) {
    std::vector<PolyNote> struck = struck_at(file, t, strike_window_s);
    std::erase_if(struck, [](const PolyNote& note) { return note.amplitude < min_amplitude; });
    std::ranges::stable_sort(struck, {}, &PolyNote::midi);

    std::vector<PolyNote> kept;
    for (const PolyNote& note : struck) {
        const bool overtone = std::ranges::any_of(kept, [&note](const PolyNote& root) {
            const int above = int{note.midi} - int{root.midi};
            return std::ranges::find(overtone_semitones, above) != overtone_semitones.end() &&
                   note.amplitude < overtone_share * root.amplitude;
        });
        if (!overtone) {
            kept.push_back(note);
        }
    }

    std::vector<int> classes;
    std::vector<int> first_pitch_of_class;
    float sum = 0.0F;
    for (const PolyNote& note : kept) {
        const int pitch_class = note.midi % 12;
        if (std::ranges::find(classes, pitch_class) == classes.end()) {
            classes.push_back(pitch_class);
            first_pitch_of_class.push_back(note.midi);
        }
        sum += note.amplitude;
    }
    if (classes.size() < 2) {
        return std::nullopt;
    }
    Evidence evidence;
    evidence.pitch_classes = std::min(classes.size(), max_reported_classes);
    evidence.mean_amplitude = sum / static_cast<float>(kept.size());
    evidence.interval =
        static_cast<std::uint8_t>((first_pitch_of_class[1] - first_pitch_of_class[0]) % 12);
    return evidence;
}

} // namespace tavelark::chart
