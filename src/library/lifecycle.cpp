/*
 * Turns a song document's time stamps into a JSON object and back. Writer and reader name the same
 * seven keys, so a key changed in one must change in the other, or stamps no longer survive a save
 * and reload.
 */
#include "library/lifecycle.hpp"

namespace tavelark::library {

void write_json(core::json::Writer& w, const Lifecycle& lifecycle) {
    w.begin_object();
    w.field("imported_at", lifecycle.imported_at);
    w.field("updated_at", lifecycle.updated_at);
    // An unset stamp leaves no key, so it reads back as unset, not as 0.
    w.field_if("metadata_updated_at", lifecycle.metadata_updated_at);
    w.field_if("audio_analyzed_at", lifecycle.audio_analyzed_at);
    w.field_if("chart_generated_at", lifecycle.chart_generated_at);
    w.field_if("lyrics_updated_at", lifecycle.lyrics_updated_at);
    w.field_if("vocals_analyzed_at", lifecycle.vocals_analyzed_at);
    w.end_object();
}

bool read_json(core::json::Reader& r, Lifecycle& lifecycle) {
    // Captured by reference: values go straight into the caller's `lifecycle`, with no temporary
    // copy.
    return r.record("Lifecycle", [&](core::json::Fields& f) {
        f.required("imported_at", lifecycle.imported_at);
        f.required("updated_at", lifecycle.updated_at);
        f.optional("metadata_updated_at", lifecycle.metadata_updated_at);
        f.optional("audio_analyzed_at", lifecycle.audio_analyzed_at);
        f.optional("chart_generated_at", lifecycle.chart_generated_at);
        f.optional("lyrics_updated_at", lifecycle.lyrics_updated_at);
        f.optional("vocals_analyzed_at", lifecycle.vocals_analyzed_at);
    });
}

} // namespace tavelark::library
