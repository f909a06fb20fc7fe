/*
 * Turns the outcome of a singing extraction into a vocal chart beside the song, and lists the
 * folders that hold a chart. file_it first answers for the states that leave nothing to file, then
 * links lyric tokens to the phrases, wraps them in one lead part, and saves the chart only once it
 * validates. Both sides of its result are text: a report line, or the reason nothing was filed.
 */
#include "audio/vocal_filing.hpp"

#include "chart/lyrics.hpp"
#include "chart/vocals.hpp"
#include "core/sha256.hpp"

#include <fmt/format.h>

namespace tavelark::audio::vocal_filing {

namespace fs = std::filesystem;

namespace {

// Both ends are rounded to whole notes: 52.4 and 71.6 print as "52-72 MIDI".
std::string range_text(const std::optional<core::PitchRange>& range) {
    if (!range) {
        return "no range";
    }
    return fmt::format("{:.0f}-{:.0f} MIDI", range->low, range->high);
}

} // namespace

std::expected<std::string, std::string> file_it(const fs::path& audio, const std::string& name,
                                                VocalWork work) {
    using Tag = StemState::Tag;
    // Only Ready goes on past the switch. A song without usable singing is a result, not an error,
    // while a missing separator or a failed run is returned as unexpected.
    switch (work.state.tag) {
    case Tag::Instrumental:
        return fmt::format("{}: instrumental, nothing to sing", name);
    case Tag::NoReliableVocals:
        return fmt::format("{}: vocals found but none clear enough to chart", name);
    case Tag::NeedsSeparator:
        return std::unexpected(std::string("the separator vanished mid-run"));
    case Tag::Failed:
        return std::unexpected(
            fmt::format("{}{}", work.state.reason, work.state.retryable ? ", retryable" : ""));
    case Tag::Ready:
        break;
    }

    // Counted now, since the phrases are moved into the part further down.
    std::size_t notes = 0;
    for (const core::VocalPhrase& phrase : work.phrases) {
        notes += phrase.notes.size();
    }

    // Tokens come only from a usable word-timing file, so that the chart's
    // aligner and lyrics digest always name the file the words came from.
    std::vector<core::VocalToken> tokens;
    std::optional<std::string> lyrics_sha256;
    // Only the last extension is replaced, on a copy of the path: "song.mp3" gives
    // "song.words.json".
    const fs::path words = fs::path(audio).replace_extension("words.json");
    std::error_code ec;
    if (fs::is_regular_file(words, ec)) {
        if (const auto lyrics = chart::load_words_file(words)) {
            tokens = chart::tokens_from_lyrics(*lyrics);
            if (!tokens.empty()) {
                if (auto digest = core::sha256_file(words, chart::max_words_file_bytes)) {
                    lyrics_sha256 = std::move(*digest);
                }
            }
        }
    }
    // Has to run before the phrases are moved into the part; `tokens` may be empty here.
    core::link_tokens(work.phrases, tokens);

    core::VocalPart part;
    part.id = "lead";
    part.role = core::VocalRole::Lead;
    part.phrases = std::move(work.phrases);
    // The range and the phrase count are taken for the report before `part` is moved away.
    const auto range = part.pitch_range();
    const std::size_t phrases = part.phrases.size();

    chart::VocalProvenance provenance;
    provenance.separator = work.separator;
    provenance.analyzer = std::string(chart::vocals_analyzer);
    if (!tokens.empty()) {
        provenance.aligner = std::string(chart::vocals_aligner);
    }
    std::vector<core::VocalPart> parts;
    parts.push_back(std::move(part));
    auto file =
        chart::VocalChartFile::create(work.audio_sha256, std::move(provenance), std::move(parts));
    file.lyrics_sha256 = lyrics_sha256;

    std::vector<std::string> errors;
    // Only issues of Error severity stop the save, and they are gathered so that one message names
    // them all.
    for (const chart::Issue& issue : file.validate()) {
        if (issue.severity == chart::Severity::Error) {
            errors.push_back(issue.display());
        }
    }
    if (!errors.empty()) {
        return std::unexpected(
            fmt::format("the chart does not validate: {}", fmt::join(errors, "; ")));
    }
    if (auto saved = chart::save_vocals(chart::vocals_path(audio), file); !saved) {
        return std::unexpected(saved.error().message());
    }
    return fmt::format("{}: {} notes in {} phrases, {}{}", name, notes, phrases, range_text(range),
                       tokens.empty() ? "" : ", words linked");
}

std::vector<fs::path> folders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return out;
    }
    // increment(ec) reports a listing failure without throwing, and the folders found up to then
    // are still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const fs::path folder = dir / it->path().filename();
        // Kept apart from `ec`, so that a failed check on one entry is not taken for a failure of
        // the listing.
        std::error_code ignored;
        if (fs::is_directory(folder, ignored) &&
            fs::is_regular_file(folder / "chart.json", ignored)) {
            out.push_back(folder);
        }
    }
    return out;
}

} // namespace tavelark::audio::vocal_filing
