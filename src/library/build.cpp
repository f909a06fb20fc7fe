/*
 * Turns the facts gathered about a song folder into its document, and derives note statistics from
 * charts. document_for copies the previous document or starts a new one, then lets a Builder edit
 * that copy in place, one group of facts after another. The order carries meaning: the chart comes
 * before the tags and the loudness facts, so its genres and duration are already stored when those
 * fill gaps. chart_facts takes its numbers per difficulty from chart_stats, which works on the
 * events that note_events groups. At the end the result is compared with the starting copy to
 * decide whether anything changed.
 */
#include "library/build.hpp"

#include "core/numeric.hpp"
#include "library/clean.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace tavelark::library::build {

namespace {

/// Notes this close to an event's time, seconds (inclusive), are one event.
constexpr double same_instant_s = 0.005;
/// The window of the peak rate, seconds (inclusive).
constexpr double peak_window_s = 1.0;
/// The release years a date tag may give.
constexpr int earliest_year = 1860;
constexpr int latest_year = 2200;

// Treats NaN and both infinities as a missing value, so callers need one test for "nothing
// usable".
std::optional<double> finite(std::optional<double> value) {
    if (value && std::isfinite(*value)) {
        return value;
    }
    return std::nullopt;
}

std::optional<float> finite_f32(float value) {
    if (std::isfinite(value)) {
        return value;
    }
    return std::nullopt;
}

// Edits the document it is given in place and holds references to it and to the facts, so both
// must outlive it. A method called later sees what earlier ones stored, and the gap-filling rules
// depend on that.
class Builder {
public:
    Builder(SongDoc& doc, const FolderFacts& facts, std::uint64_t now_ms)
        : doc_(doc), facts_(facts), now_ms_(now_ms) {}

    void source_id() {
        // The source kind is replaced only together with a non-empty source id; without one the
        // stored kind stays, even when the facts carry another.
        if (facts_.source_id && !facts_.source_id->empty()) {
            doc_.identity.external.source_id = *facts_.source_id;
            doc_.source.kind = facts_.source_kind;
        }
    }

    void chart_facts(const chart::ChartFile& chart) {
        const chart::SongMeta& song = chart.song;
        if (!overridden("identity.title")) {
            Sourced<std::string>& title = doc_.identity.title;
            // A title from a stronger source stays unless its text is empty. An equal title is not
            // rewritten, which leaves the stored source and the rest of the entry as they are.
            if (auto t = clean::text(song.title);
                t && (title.value.empty() || title.source == MetaSource::Inferred) &&
                title.value != *t) {
                title = {std::move(*t), MetaSource::Inferred, std::nullopt};
            }
        }
        // Artists carry no source to rank, so a usable chart artist replaces the whole list with
        // that single name, and only an override prevents it.
        if (!overridden("identity.artists")) {
            if (auto artist = clean::text(song.artist)) {
                doc_.identity.artists = {std::move(*artist)};
            }
        }
        if (song.genre) {
            std::vector<std::string> found = clean::genres(*song.genre);
            // A genre text that cleans to nothing keeps the stored genres instead of emptying the
            // list.
            if (!found.empty() && !overridden("descriptive.genres") && genres_may_change()) {
                set_genres(std::move(found));
            }
        }
        // The comparison with zero already fails for NaN; isfinite is there to reject an infinite
        // tempo.
        if (!overridden("musical.bpm") && song.bpm > 0.0 && std::isfinite(song.bpm) &&
            weak(doc_.musical.bpm)) {
            doc_.musical.bpm = Sourced<double>{song.bpm, MetaSource::Analyzed, std::nullopt};
        }
        // Replaces whatever duration is stored, while loudness() later supplies one only if none
        // is there. The chart's duration therefore wins over the measured one.
        if (song.duration_s && *song.duration_s > 0.0 && std::isfinite(*song.duration_s)) {
            doc_.musical.duration_s = song.duration_s;
        }
        // Assigned without a condition: a chart with no usable preview start clears the stored
        // one.
        doc_.musical.preview_start_s = finite(song.preview_start_s);

        // Built from an empty value and moved in whole, so nothing from an earlier chart remains.
        // With no chart in the facts this method does not run and the stored section stays.
        GameplayMeta gameplay;
        gameplay.chart_hash = chart::chart_hash(chart);
        gameplay.chart_version = facts_.chart_version;
        gameplay.chart_file = facts_.chart_file;
        gameplay.chart_format = chart.format_version;
        if (chart.provenance) {
            gameplay.generator_version = chart.provenance->designer;
        }
        InstrumentCharts guitar{Instrument::Guitar, {}};
        // The rate of each difficulty uses the duration given by this chart, not the document's,
        // which may come from elsewhere. chart_stats itself rejects a duration that is zero,
        // negative or NaN.
        for (const chart::ChartDef& def : chart.charts) {
            guitar.difficulties.emplace_back(def.difficulty, chart_stats(def, song.duration_s));
        }
        gameplay.charts.push_back(std::move(guitar));
        doc_.gameplay = std::move(gameplay);

        if (chart.provenance) {
            doc_.lifecycle.chart_generated_at = chart.provenance->created_ms;
        }
    }

    void tag_facts(const audio::Tags& tags) {
        Descriptive& d = doc_.descriptive;
        Identity& identity = doc_.identity;
        // Chart genres have been stored by now if there were any, so the tag's genres serve only
        // as a fallback.
        if (d.genres.empty() && tags.genre && !overridden("descriptive.genres")) {
            set_genres(clean::genres(*tags.genre));
        }
        // Unlike most tag facts this one also replaces a stored album, provided its source ranks
        // below External, so an edited tag reaches the document on the next refresh. A tag that
        // cleans to nothing leaves the stored album.
        if (!overridden("identity.album")) {
            if (auto album = clean_opt(tags.album);
                album && (!identity.album || identity.album->source < MetaSource::External)) {
                identity.album =
                    Sourced<std::string>{std::move(*album), MetaSource::Embedded, std::nullopt};
            }
        }
        // Album artist, track and disc number have no source to compare, so the first value stored
        // stays and later tags do not replace it.
        if (!identity.album_artist) {
            identity.album_artist = clean_opt(tags.album_artist);
        }
        if (!identity.track_number) {
            identity.track_number = tags.track_number;
        }
        if (!identity.disc_number) {
            identity.disc_number = tags.disc_number;
        }
        if (!overridden("descriptive.release_year") && !d.release_year && tags.date) {
            if (const auto year = release_year(*tags.date)) {
                d.release_year = Sourced<std::uint16_t>{*year, MetaSource::Embedded, std::nullopt};
            }
        }
        // A date of four characters is a bare year and is covered by release_year. "1999-05" has
        // seven characters and is stored as written, even when no year could be read from it.
        if (tags.date && tags.date->size() >= 5 && !d.release_date) {
            d.release_date = Sourced<std::string>{*tags.date, MetaSource::Embedded, std::nullopt};
        }
        fill_people(d.writers, tags.writers);
        fill_people(d.composers, tags.composers);
        fill_people(d.producers, tags.producers);
        if (!d.label) {
            d.label = clean_opt(tags.label);
        }
        if (!d.copyright) {
            d.copyright = clean_opt(tags.rights);
        }
        if (!d.comment) {
            d.comment = clean_opt(tags.comment);
        }
        if (!overridden("descriptive.language") && !d.language) {
            if (auto language = clean_opt(tags.language)) {
                d.language =
                    Sourced<std::string>{std::move(*language), MetaSource::Embedded, std::nullopt};
            }
        }
    }

    void measured(const audio::features::Features& measured) {
        // Starts from the stored features because the loudness and dynamic range in them come from
        // loudness(), and a fresh value would lose them.
        Features features = doc_.features.value_or(Features{});
        // A value that is not finite would be stored as null and read back
        // as absent: the document would differ from its file on every run.
        features.energy = finite_f32(measured.energy);
        features.bass_energy = finite_f32(measured.bass_energy);
        features.mid_energy = finite_f32(measured.mid_energy);
        features.high_energy = finite_f32(measured.high_energy);
        features.spectral_centroid_hz = finite_f32(measured.spectral_centroid_hz);
        features.onset_density = finite_f32(measured.onset_density);
        features.beat_strength = finite_f32(measured.beat_strength);
        doc_.features = features;

        std::optional<Sourced<Key>>& key = doc_.musical.key;
        if (!overridden("musical.key") && weak(key)) {
            auto estimate = audio::features::estimate_key(measured.chroma);
            // A confidence of 0.30 stores the key with that confidence; 1.5 stores the key without
            // one, since it lies above 1; 0.05 is under the limit and stores nothing. A NaN
            // confidence fails this test too.
            if (estimate && estimate->confidence >= least_key_confidence) {
                key = Sourced<Key>{
                    Key{estimate->tonic,
                        estimate->mode == audio::features::Mode::Major ? Mode::Major : Mode::Minor},
                    MetaSource::Analyzed,
                    estimate->confidence <= 1.0F ? std::optional<float>(estimate->confidence)
                                                 : std::nullopt};
            } else {
                // Also removes a key that an earlier analysis stored, so it does not outlast
                // measurements that no longer support it.
                key.reset();
            }
        }

        // The run is looked up by stage alone, and a new analyzer or version overwrites the entry
        // found. When both match, the old entry keeps its time stamp; writing now_ms_ on each
        // refresh would make an otherwise equal document count as changed.
        const auto run = std::ranges::find(doc_.analysis, features_stage, &AnalysisRun::stage);
        const AnalysisRun fresh_run{std::string(features_stage), std::string(features_analyzer),
                                    features_version, now_ms_};
        if (run == doc_.analysis.end()) {
            doc_.analysis.push_back(fresh_run);
        } else if (run->analyzer != features_analyzer || run->version != features_version) {
            *run = fresh_run;
        }
    }

    // The file name follows the facts on each run, the codec is filled once, and a missing hash
    // leaves the stored one in place.
    void file_facts() {
        doc_.file.filename = facts_.filename;
        if (!doc_.file.codec && facts_.extension) {
            doc_.file.codec = facts_.extension;
        }
        if (facts_.content_hash) {
            doc_.file.content_hash = facts_.content_hash;
        }
    }

    void loudness(const folder::LoudnessFacts& loudness) {
        FileInfo& file = doc_.file;
        file.size_bytes = loudness.size_bytes;
        file.sample_rate = loudness.sample_rate;
        // Channels and bit rate may be unknown in a measurement, in which case the stored values
        // are kept.
        if (loudness.channels) {
            file.channels = loudness.channels;
        }
        if (loudness.bitrate_kbps) {
            file.bitrate_kbps = loudness.bitrate_kbps;
        }
        file.lossy = loudness.lossy;
        if (loudness.duration_s > 0.0 && std::isfinite(loudness.duration_s) &&
            !doc_.musical.duration_s) {
            doc_.musical.duration_s = loudness.duration_s;
        }
        if (auto sounding = finite(loudness.sounding_s); sounding && *sounding > 0.0) {
            doc_.musical.sounding_s = sounding;
        }
        // Narrowed to 32 bits, a value past the float range would be
        // infinite: it is then as good as absent.
        const auto narrow = [](std::optional<double> value) -> std::optional<float> {
            return value ? finite_f32(static_cast<float>(*value)) : std::nullopt;
        };
        const std::optional<float> lufs = narrow(loudness.loudness_lufs);
        const std::optional<float> range = narrow(loudness.loudness_range_lu);
        // The features section is created only when there is a value to put in it, so a failed
        // measurement does not leave an empty section behind.
        if (lufs || range) {
            Features& features = doc_.features ? *doc_.features : doc_.features.emplace();
            if (lufs) {
                features.loudness_lufs = lufs;
            }
            if (range) {
                features.dynamic_range_lu = range;
            }
        }
    }

    // Works on a copy of the stored section, so fields it does not set, such as the lyrics' source
    // and language, survive. With neither lyrics nor a words file the stored section is left as it
    // is; with a words file alone it is written with has_lyrics false.
    void lyrics(const folder::LyricFacts& found) {
        if (!found.exists && !found.words_file) {
            return;
        }
        LyricsMeta lyrics = doc_.lyrics.value_or(LyricsMeta{});
        lyrics.has_lyrics = found.exists;
        lyrics.aligned = found.word_level;
        // The line count decides for all three: without it, the stored word count and synced flag
        // stay as well.
        if (found.lines) {
            lyrics.line_count = found.lines;
            lyrics.word_count = found.words;
            lyrics.synced = found.synced;
        }
        doc_.lyrics = lyrics;
    }

private:
    // Matches the whole dotted path exactly: an entry "identity" does not protect
    // "identity.title". The texts used here must therefore equal those in the document.
    [[nodiscard]] bool overridden(std::string_view path) const {
        return doc_.overrides.contains(std::string(path));
    }

    // Tempo and key give way only while the builder itself set them.
    template <class T> static bool weak(const std::optional<Sourced<T>>& stored) {
        return !stored || stored->source == MetaSource::Inferred ||
               stored->source == MetaSource::Analyzed;
    }

    // Judges the list by its first genre alone, which is enough for lists from set_genres because
    // they share one source.
    [[nodiscard]] bool genres_may_change() const {
        const auto& genres = doc_.descriptive.genres;
        return genres.empty() || genres.front().source < MetaSource::External;
    }

    // Replaces the list as a whole and marks the names as Embedded, whether they came from the
    // chart or from the tags.
    void set_genres(std::vector<std::string> names) {
        std::vector<Sourced<std::string>> genres;
        genres.reserve(names.size());
        for (std::string& name : names) {
            genres.push_back({std::move(name), MetaSource::Embedded, std::nullopt});
        }
        doc_.descriptive.genres = std::move(genres);
    }

    static std::optional<std::string> clean_opt(const std::optional<std::string>& text) {
        return text ? clean::text(*text) : std::nullopt;
    }

    static void fill_people(std::vector<std::string>& stored,
                            const std::vector<std::string>& tagged) {
        // A list is filled completely or not at all; tagged names are not merged into stored ones.
        if (!stored.empty()) {
            return;
        }
        for (const std::string& person : tagged) {
            if (auto cleaned = clean::text(person)) {
                stored.push_back(std::move(*cleaned));
            }
        }
    }

    // The year of a date tag: its first four characters as a decimal number
    // (one sign allowed), kept within the years a recording can have.
    static std::optional<std::uint16_t> release_year(std::string_view date) {
        if (date.size() < 4) {
            return std::nullopt;
        }
        // A fifth byte that continues a UTF-8 character means the fourth
        // character does not end at byte four.
        if (date.size() > 4 && (static_cast<unsigned char>(date[4]) & 0xC0U) == 0x80U) {
            return std::nullopt;
        }
        std::string_view digits = date.substr(0, 4);
        bool negative = false;
        // from_chars accepts a minus but no plus, so one sign is taken off by hand. The test below
        // then refuses a second one, as in "--19", which from_chars would otherwise read as -19.
        if (digits.front() == '+' || digits.front() == '-') {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        int year = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), year);
        // The whole text must be used up: "1999-05" gives 1999, while "99/1" stops at the slash
        // and gives none.
        if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
            digits.front() == '-' || digits.front() == '+') {
            return std::nullopt;
        }
        if (negative) {
            year = -year;
        }
        // A signed text has at most three digits left, so "+199" ends here as 199. The bounds also
        // make the cast to 16 bits below lossless.
        if (year < earliest_year || year > latest_year) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(year);
    }

    SongDoc& doc_;
    const FolderFacts& facts_;
    std::uint64_t now_ms_;
};

// The title starts as Inferred, the rank that lets chart_facts put the chart's title in its place.
// updated_at begins as the import time and moves to now_ms once facts change the document.
SongDoc new_document(const FolderFacts& facts, const SongId& id) {
    SongDoc doc;
    doc.schema_version = 1;
    doc.identity.song_id = id.text();
    doc.identity.title = Sourced<std::string>{"", MetaSource::Inferred, std::nullopt};
    doc.source.kind = facts.source_kind;
    doc.file.filename = facts.filename;
    doc.lifecycle.imported_at = facts.imported_ms;
    doc.lifecycle.updated_at = facts.imported_ms;
    return doc;
}

} // namespace

Built document_for(const FolderFacts& facts, const std::optional<SongDoc>& previous,
                   const SongId& id, std::uint64_t now_ms) {
    SongDoc doc = previous ? *previous : new_document(facts, id);
    // Taken before the builder runs. For a new document this is the bare one from new_document, so
    // changed then tells whether the facts added anything to it.
    const SongDoc start = doc;
    Builder builder(doc, facts, now_ms);
    builder.source_id();
    if (facts.chart != nullptr) {
        builder.chart_facts(*facts.chart);
    }
    if (facts.tags) {
        builder.tag_facts(*facts.tags);
    }
    if (facts.features) {
        builder.measured(*facts.features);
    }
    builder.file_facts();
    if (facts.loudness) {
        builder.loudness(*facts.loudness);
    }
    builder.lyrics(facts.lyrics);
    // Compared before updated_at is set; stamping first would make each refresh look like a
    // change.
    const bool changed = doc != start;
    if (changed) {
        doc.lifecycle.updated_at = now_ms;
    }
    return {std::move(doc), changed};
}

std::vector<ChartEvent> note_events(const chart::ChartDef& def) {
    std::vector<double> times;
    times.reserve(def.notes.size());
    for (const chart::ChartNote& note : def.notes) {
        times.push_back(note.time);
    }
    // A total order (NaN last): a plain < with a NaN is no ordering at all.
    std::ranges::stable_sort(
        times, [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
    std::vector<ChartEvent> events;
    for (const double t : times) {
        // Measured from the event's first note, not from the latest one, so a run of close notes
        // cannot stretch an event. Notes at 1.000, 1.004 and 1.008 give an event of two at 1.000
        // and a new one at 1.008. A NaN time fails the test and becomes an event of its own.
        if (!events.empty() && t - events.back().time_s <= same_instant_s) {
            ChartEvent& last = events.back();
            if (last.notes < std::numeric_limits<std::uint8_t>::max()) {
                ++last.notes;
            }
            continue;
        }
        events.push_back({t, 1});
    }
    return events;
}

ChartStats chart_stats(const chart::ChartDef& def, std::optional<double> duration_s) {
    const std::vector<ChartEvent> events = note_events(def);
    std::vector<double> sustained;
    for (const chart::ChartNote& note : def.notes) {
        if (note.len > 0.0) {
            sustained.push_back(note.time);
        }
    }
    std::ranges::sort(
        sustained, [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });

    ChartStats stats;
    // Counts events, not single notes: a chord of three notes adds one here and one to the chords.
    stats.note_count = core::saturating_cast<std::uint32_t>(events.size());
    std::size_t chords = 0;
    std::size_t sustains = 0;
    for (const ChartEvent& event : events) {
        if (event.notes > 1) {
            ++chords;
        }
        // Candidates a little beyond the window, then the window's own test,
        // so that the edge is decided exactly as |time − event| ≤ 5 ms.
        const auto from = std::ranges::lower_bound(sustained, event.time_s - 2 * same_instant_s);
        for (auto it = from; it != sustained.end() && *it <= event.time_s + 2 * same_instant_s;
             ++it) {
            // Sustains are matched to events by time, and the break counts an event once however
            // many of its notes are held.
            if (std::abs(*it - event.time_s) <= same_instant_s) {
                ++sustains;
                break;
            }
        }
    }
    stats.chord_count = core::saturating_cast<std::uint32_t>(chords);
    stats.sustain_count = core::saturating_cast<std::uint32_t>(sustains);
    // 300 events in 120 seconds give 2.5. A duration so short that the quotient becomes infinite
    // leaves the rate absent.
    if (duration_s && *duration_s > 0.0) {
        const float rate = static_cast<float>(stats.note_count) / static_cast<float>(*duration_s);
        stats.notes_per_second = finite_f32(rate);
    }
    if (!events.empty()) {
        std::size_t j = 0;
        std::size_t peak = 0;
        // A sliding window: i is the newest event and j the oldest one no more than a second
        // before it. For events at 0.0, 0.4, 1.0 and 1.5 the third sees three, as 1.0 is still
        // inside; the fourth moves j to 1.0 and sees two, so the peak is 3. Both indexes only move
        // forward, so the scan is linear.
        for (std::size_t i = 0; i < events.size(); ++i) {
            while (events[i].time_s - events[j].time_s > peak_window_s) {
                ++j;
            }
            peak = std::max(peak, i - j + 1);
        }
        stats.peak_notes_per_second = static_cast<float>(peak);
    }
    return stats;
}

} // namespace tavelark::library::build
