/*
 * Writes the records of a song analysis as JSON objects; each overload opens an object, writes the
 * fields in a fixed order and closes it.
 */
#include "core/music.hpp"

#include "core/json.hpp"

#include <cstdint>

namespace tavelark::core {

void write_json(json::Writer& writer, const Onset& onset) {
    writer.begin_object();
    writer.field("time_s", onset.time_s);
    writer.field("strength", onset.strength);
    writer.field("brightness", onset.brightness);
    writer.end_object();
}

void write_json(json::Writer& writer, const MelodyNote& note) {
    writer.begin_object();
    writer.field("time_s", note.time_s);
    writer.field("end_s", note.end_s);
    writer.field("midi", note.midi);
    writer.field("strength", note.strength);
    writer.end_object();
}

void write_json(json::Writer& writer, const Repeat& repeat) {
    writer.begin_object();
    // The casts give the writer one fixed 64-bit type, whatever type `std::size_t` stands for on
    // the platform.
    writer.field("first_beat", static_cast<std::uint64_t>(repeat.first_beat));
    writer.field("second_beat", static_cast<std::uint64_t>(repeat.second_beat));
    writer.field("beats", static_cast<std::uint64_t>(repeat.beats));
    writer.field("similarity", repeat.similarity);
    writer.end_object();
}

} // namespace tavelark::core
