/*
 * Makes test music with known notes and measures how well a list of heard notes agrees with it.
 * Note lists such as the melody and the triads are encoded as a MIDI file, which render writes to
 * disk and has fluidsynth turn into a WAV. The same list then serves as the truth that score
 * compares heard notes with, by pitch and start time.
 */
#include "support/midi.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tavelark::test {

namespace {

const std::filesystem::path soundfont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// Encodes a number as MIDI does, seven bits to a byte with the high bit set on all but the last.
// The low group is laid down first and higher ones are put in front: 960 becomes 0x87 0x40, and 0
// is a single zero byte.
std::string variable_length(std::uint32_t value) {
    std::string bytes(1, static_cast<char>(value & 0x7F));
    while ((value >>= 7) != 0) {
        bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    }
    return bytes;
}

} // namespace

// Times must not be negative, as ticks are unsigned, and pitches and the program must lie in 0 to
// 127 to be valid MIDI data bytes.
std::string midi_file(const std::vector<MidiNote>& notes, int program) {
    struct Event {
        std::uint32_t tick;
        std::string bytes;
    };
    std::vector<Event> events;
    events.push_back({0, std::string{static_cast<char>(0xC0), static_cast<char>(program)}});
    // No tempo event is written, so MIDI's default of 120 quarter notes a minute holds. With the
    // header's 480 ticks per quarter that gives 960 ticks a second, and 0.5 s is tick 480.
    const auto tick = [](double s) { return static_cast<std::uint32_t>(std::lround(s * 960.0)); };
    for (const MidiNote& n : notes) {
        events.push_back({tick(n.start_s),
                          std::string{static_cast<char>(0x90), static_cast<char>(n.midi), 100}});
        events.push_back(
            {tick(n.end_s), std::string{static_cast<char>(0x80), static_cast<char>(n.midi), 0}});
    }
    // Stability matters at equal ticks: the program change stays ahead of a note at tick 0, and
    // when one note ends as a later-listed one of the same pitch starts, the end comes first and
    // does not cut off the new note.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.tick < b.tick; });
    std::string track;
    std::uint32_t now = 0;
    for (const Event& e : events) {
        // Events carry the distance from the previous event, not their absolute tick, so this
        // relies on the sorted order.
        track += variable_length(e.tick - now) + e.bytes;
        now = e.tick;
    }
    // The end-of-track event comes 960 ticks, one second, after the last event, leaving the final
    // note time to fade.
    track += variable_length(960) + std::string{static_cast<char>(0xFF), 0x2F, 0};
    const auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // The six header bytes say format 0, one track and 0x01E0, which is 480 ticks per quarter. The
    // braces build the string from a list of characters, so its zero bytes are kept.
    return std::string("MThd") + be32(6) + std::string{0, 0, 0, 1, 1, static_cast<char>(0xE0)} +
           "MTrk" + be32(static_cast<std::uint32_t>(track.size())) + track;
}

bool has_fluidsynth() {
    return std::filesystem::exists(soundfont) &&
           run_process("fluidsynth", {"--version"}).status == 0;
}

std::filesystem::path render(const std::filesystem::path& dir, const std::string& name,
                             const std::vector<MidiNote>& notes, int program,
                             std::uint32_t rate_hz) {
    const auto mid = dir / (name + ".mid");
    const auto wav = dir / (name + ".wav");
    write_file(mid, midi_file(notes, program));
    // Reverb (-R) and chorus (-C) are off, so neither effect blurs the notes.
    const auto rendered = run_process("fluidsynth", {"-ni", "-R", "0", "-C", "0", "-g", "0.6", "-r",
                                                     std::to_string(rate_hz), "-F", wav.string(),
                                                     soundfont.string(), mid.string()});
    // A failure is recorded but does not stop the test, so the returned path may name a file that
    // was not made.
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    return wav;
}

std::vector<MidiNote> melody_line() {
    const std::vector<int> pitches = {60, 64, 67, 72, 69, 65, 62, 59, 55, 57, 60, 64,
                                      62, 66, 69, 74, 77, 72, 68, 65, 61, 58, 62, 67};
    const std::vector<double> lengths = {0.5,  0.3, 0.4, 0.6,  0.25, 0.35, 0.5,  0.3,
                                         0.45, 0.3, 0.6, 0.25, 0.4,  0.3,  0.5,  0.35,
                                         0.7,  0.3, 0.4, 0.28, 0.5,  0.3,  0.45, 0.8};
    const std::vector<double> gaps = {0.02, 0.3,  0.0,  0.04, 0.35, 0.01, 0.03, 0.4,
                                      0.0,  0.3,  0.02, 0.04, 0.5,  0.01, 0.0,  0.3,
                                      0.02, 0.04, 0.3,  0.0,  0.03, 0.35, 0.02, 0.0};
    // The three tables are read with one index and must stay equally long. Notes never overlap:
    // the first lasts from 0.5 to 1.0 s, and its gap of 0.02 puts the second at 1.02 s.
    std::vector<MidiNote> line;
    double t = 0.5;
    for (std::size_t k = 0; k < pitches.size(); ++k) {
        line.push_back({pitches[k], t, t + lengths[k]});
        t += lengths[k] + gaps[k];
    }
    return line;
}

std::vector<MidiNote> triads() {
    // Degrees of the scale as semitones above C, and whether the triad on
    // each is minor.
    struct Degree {
        // A MIDI note number, where 48 is a C; the minor chord on 50 becomes 50, 53, 57.
        int root;
        bool minor;
    };
    const std::vector<Degree> progression = {
        {48, false}, {50, true},  {52, true},  {53, false}, {55, false}, {57, true},
        {60, false}, {62, true},  {64, true},  {65, false}, {67, false}, {69, true},
        {60, false}, {55, false}, {53, false}, {48, false},
    };
    std::vector<MidiNote> notes;
    for (std::size_t i = 0; i < progression.size(); ++i) {
        // One chord a second, each held for 0.8 s, leaves 0.2 s of rest before the next.
        const double start = 1.0 + static_cast<double>(i);
        const Degree& d = progression[i];
        for (const int step : {0, d.minor ? 3 : 4, 7}) {
            notes.push_back({d.root + step, start, start + 0.8});
        }
    }
    return notes;
}

double NoteScore::recall() const {
    return played == 0 ? 0.0 : static_cast<double>(matched) / static_cast<double>(played);
}

double NoteScore::precision() const {
    return heard == 0 ? 0.0 : static_cast<double>(matched) / static_cast<double>(heard);
}

// The harmonic mean: with 8 matches among 10 played and 16 heard notes, recall 0.8 and precision
// 0.5 give about 0.615. Without matches both are 0, and the check avoids dividing by zero.
double NoteScore::f_measure() const {
    const double r = recall();
    const double p = precision();
    return r + p == 0.0 ? 0.0 : 2.0 * r * p / (r + p);
}

// Each played note, in list order, takes the nearest unclaimed heard note of its pitch; note ends
// are not compared. An earlier choice is never revised, so the order of the played notes can
// affect the count.
NoteScore score(const std::vector<MidiNote>& played, const std::vector<HeardNote>& heard,
                double tolerance_s) {
    NoteScore result;
    result.played = played.size();
    result.heard = heard.size();
    std::vector<bool> taken(heard.size(), false);
    for (const MidiNote& want : played) {
        std::size_t best = heard.size();
        // Starting at the tolerance makes it an inclusive limit. With 0.05 and a note at 1.0 s, a
        // heard start of 0.97 is taken first, then replaced by one at 1.02.
        double best_distance = tolerance_s;
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const double distance = std::abs(heard[i].start_s - want.start_s);
            if (!taken[i] && heard[i].midi == want.midi && distance <= best_distance) {
                best = i;
                best_distance = distance;
            }
        }
        if (best < heard.size()) {
            // Claiming the heard note keeps it from matching twice, so neither recall nor
            // precision can exceed 1.
            taken[best] = true;
            ++result.matched;
            result.matched_amplitudes.push_back(heard[best].amplitude);
        }
    }
    return result;
}

} // namespace tavelark::test
