/*
 * Measures how well the aligner places words, against a corpus that comes with word times. The
 * loader reads the table and each song's files and keeps the songs it can use. A chosen song's
 * lyrics are parsed, stamped on request with shifted and jittered line starts, and aligned with
 * the audio; the predicted words are then paired with the true ones by token keys and scored by
 * start time. The scores are averaged per language and over all songs. A song that fails is
 * reported and left out, while a failure of the table, the store or the model ends the run.
 */
#include "lyrics/eval.hpp"

#include "chart/lyrics.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "lyrics/gate.hpp"
#include "lyrics/transcript.hpp"
#include "lyrics/words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <system_error>

namespace tavelark::lyrics {

namespace {

bool is_blank(std::string_view line) {
    return core::trim(line).empty();
}

std::string cell_list(const std::vector<std::string>& cells) {
    std::string out = "[";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += core::debug_string(cells[i]);
    }
    out += ']';
    return out;
}

std::optional<std::size_t> column_of(const std::vector<std::string>& header,
                                     std::string_view name) {
    const auto it = std::ranges::find(header, name);
    if (it == header.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - header.begin());
}

// A cell that could lead a path out of the corpus root: one that starts at
// the file system's root or climbs.
bool leads_outside(std::string_view cell) {
    if (cell.starts_with('/')) {
        return true;
    }
    std::size_t begin = 0;
    while (true) {
        const std::size_t slash = cell.find('/', begin);
        const std::string_view part = cell.substr(begin, slash - begin);
        // Only a whole part counts: "a/../b" climbs, "a..b/c" does not.
        if (part == "..") {
            return true;
        }
        if (slash == std::string_view::npos) {
            return false;
        }
        begin = slash + 1;
    }
}

// With the error code given, a path that cannot be examined counts as no file instead of throwing.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string cannot_read(const std::filesystem::path& path, const core::OsError& error) {
    return fmt::format("cannot read `{}`: {}", core::display(path), error.message());
}

// Both keys empty never match: a word without letters the model knows
// (a number, a lone mark) cannot be told apart from another one.
bool keys_match(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    return !a.empty() && a == b;
}

} // namespace

std::string CorpusError::message() const {
    switch (kind) {
    case Kind::Unreadable:
        return cannot_read(table, os);
    case Kind::MissingColumns:
        return fmt::format("`{}` lacks the Filepath/Language columns: {}", core::display(table),
                           cell_list(header));
    }
    return {};
}

std::string AnnotationError::message() const {
    switch (kind) {
    case Kind::MissingColumns:
        return fmt::format("annotation header lacks word_start/word_end: {}", cell_list(header));
    case Kind::RowCount:
        return fmt::format("{} annotation rows but {} words in the word list", rows, words);
    case Kind::BadTime:
        return fmt::format("row {}: bad time in {}", row, core::debug_string(line));
    }
    return {};
}

// Splits one line at its commas in a single pass, with one flag for being inside quotes. The line
// a,"b,""c""", gives three cells: a, then b,"c" and an empty one. An empty line gives one empty
// cell. A quote may open in mid-cell, and one left open takes in the rest of the line, commas too.
std::vector<std::string> csv_split(std::string_view line) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoting = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            if (!quoting) {
                quoting = true;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                // A doubled quote inside quotes stands for one, and the second is stepped over so
                // that it does not close them.
                cell += '"';
                ++i;
            } else {
                quoting = false;
            }
        } else if (c == ',' && !quoting) {
            cells.push_back(std::move(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    cells.push_back(std::move(cell));
    return cells;
}

// Reads a whole cell as a time of 0 or more: "+1.5" gives 1.5, while "1.5s", "-1", "inf" and an
// empty cell give nothing. Callers can therefore use the result without testing for NaN or a sign.
std::optional<double> time_cell(std::string_view cell) {
    std::string_view text = core::trim(cell);
    // from_chars takes a minus but no plus; a second sign stays refused.
    if (text.starts_with('+') && !text.substr(1).starts_with('-')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // The general format reads no hex; "inf" and "nan" get through here and
    // fall to the finiteness rule below.
    double value = 0.0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // A number followed by something else is refused; a failed parse leaves the end at the start
    // of the text, so it is caught here too.
    if (end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        // The syntax is sound; strtod tells an underflow (a tiny time, kept)
        // from an overflow (infinite, refused below).
        const std::string copy(text);
        // The copy supplies the terminating null that strtod needs; 1e-400 passes as a tiny or
        // zero time, 1e400 turns infinite.
        value = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    if (!std::isfinite(value) || value < 0.0) {
        return std::nullopt;
    }
    return value;
}

// Takes the last real part of the path and cuts its extension: "a/b.mp3" gives "b", "x.tar.gz"
// gives "x.tar", and ".mp3" stays whole, as its only dot comes first. A cell with no usable part,
// or one whose last part is "..", comes back unchanged for the caller to judge.
std::string song_name(std::string_view cell) {
    // The final component as a path reader sees it: empty parts (repeated or
    // trailing slashes) and "." parts do not count.
    std::string_view last;
    bool found = false;
    std::size_t begin = 0;
    while (begin <= cell.size()) {
        std::size_t slash = cell.find('/', begin);
        if (slash == std::string_view::npos) {
            slash = cell.size();
        }
        const std::string_view part = cell.substr(begin, slash - begin);
        if (!part.empty() && part != ".") {
            last = part;
            found = true;
        }
        begin = slash + 1;
    }
    if (!found || last == "..") {
        return std::string(cell);
    }
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::string(last);
    }
    return std::string(last.substr(0, dot));
}

// Pairs the n-th non-blank line of the word list with the n-th data row of the table, so the two
// must agree in number. The text comes from the list and the times from the row. The first fault
// found ends the parse, and no partial list is returned.
std::expected<std::vector<TruthWord>, AnnotationError>
parse_word_annotations(std::string_view word_list, std::string_view annotations) {
    std::vector<std::string_view> words;
    for (const std::string_view line : core::split_lines(word_list)) {
        if (!is_blank(line)) {
            words.push_back(core::trim(line));
        }
    }

    std::vector<std::string_view> rows;
    for (const std::string_view line : core::split_lines(annotations)) {
        if (!is_blank(line)) {
            rows.push_back(line);
        }
    }
    // A text without any row gets a header of one empty cell, and so fails as missing columns.
    const std::vector<std::string> header = csv_split(rows.empty() ? std::string_view{} : rows[0]);
    const auto start_col = column_of(header, "word_start");
    const auto end_col = column_of(header, "word_end");
    if (!start_col || !end_col) {
        return std::unexpected(
            AnnotationError{.kind = AnnotationError::Kind::MissingColumns, .header = header});
    }

    std::vector<TruthWord> truth;
    truth.reserve(words.size());
    const std::size_t data_rows = rows.empty() ? 0 : rows.size() - 1;
    for (std::size_t j = 0; j < data_rows; ++j) {
        // The first row too many ends the loop before its times are read, so the error gives the
        // word count plus one: 3 words with 5 rows are told as 4 rows.
        if (j == words.size()) {
            return std::unexpected(AnnotationError{.kind = AnnotationError::Kind::RowCount,
                                                   .rows = words.size() + 1,
                                                   .words = words.size()});
        }
        const std::string_view line = rows[j + 1];
        const std::vector<std::string> cells = csv_split(line);
        const auto time_at = [&](std::size_t col) -> std::optional<double> {
            return col < cells.size() ? time_cell(cells[col]) : std::nullopt;
        };
        const auto start = time_at(*start_col);
        // The end is tried only after a good start, so one test of the end covers both cells. A
        // row too short to hold a cell counts as a bad time.
        const auto end = start ? time_at(*end_col) : std::nullopt;
        if (!end) {
            // Rows are numbered from 1 with the header as the first and blank lines left out, so j
            // = 0 is row 2.
            return std::unexpected(AnnotationError{
                .kind = AnnotationError::Kind::BadTime, .row = j + 2, .line = std::string(line)});
        }
        truth.push_back(TruthWord{.text = std::string(words[j]), .start_s = *start, .end_s = *end});
    }
    if (data_rows != words.size()) {
        return std::unexpected(AnnotationError{
            .kind = AnnotationError::Kind::RowCount, .rows = data_rows, .words = words.size()});
    }
    return truth;
}

// Nothing here is an error: without the column the list is empty, and a row whose cell is absent
// or no valid time adds nothing.
std::vector<double> parse_line_starts(std::string_view text) {
    std::vector<double> starts;
    std::optional<std::size_t> column;
    bool header_seen = false;
    for (const std::string_view line : core::split_lines(text)) {
        if (is_blank(line)) {
            continue;
        }
        if (!header_seen) {
            header_seen = true;
            column = column_of(csv_split(line), "start_time");
            if (!column) {
                return starts;
            }
            continue;
        }
        const std::vector<std::string> cells = csv_split(line);
        if (*column < cells.size()) {
            if (const auto value = time_cell(cells[*column])) {
                starts.push_back(*value);
            }
        }
    }
    return starts;
}

// Fails only when the table cannot be read or lacks a column. After that each row stands alone: a
// song with an unusable path, missing files or bad annotations goes to the skipped list with its
// reason, and loading goes on. Songs keep the order of the table.
std::expected<JamendoCorpus, CorpusError> JamendoCorpus::load(const std::filesystem::path& root) {
    const std::filesystem::path table = root / "JamendoLyrics.csv";
    const auto text = core::read_regular_text(table, corpus_table_size_limit);
    if (!text) {
        return std::unexpected(
            CorpusError{.kind = CorpusError::Kind::Unreadable, .table = table, .os = text.error()});
    }
    const std::vector<std::string_view> lines = core::split_lines(*text);
    // The header is the first line even when blank: a table that starts
    // with an empty line has no columns.
    std::vector<std::string> header = csv_split(lines.empty() ? std::string_view{} : lines[0]);
    const auto file_col = column_of(header, "Filepath");
    const auto language_col = column_of(header, "Language");
    if (!file_col || !language_col) {
        return std::unexpected(CorpusError{.kind = CorpusError::Kind::MissingColumns,
                                           .table = table,
                                           .header = std::move(header)});
    }

    JamendoCorpus corpus{.root = root};
    for (std::size_t row = 1; row < lines.size(); ++row) {
        if (is_blank(lines[row])) {
            continue;
        }
        std::vector<std::string> cells = csv_split(lines[row]);
        // A row without both cells is passed over and not listed as skipped.
        if (cells.size() <= std::max(*file_col, *language_col)) {
            continue;
        }
        const std::string& cell = cells[*file_col];
        std::string name = song_name(cell);
        // A stem of ".." ("..." or "a/...") is no file outside the root, but
        // the name also names the song's folder under a stems folder, where
        // it would climb out just the same.
        if (leads_outside(cell) || name == "..") {
            corpus.skipped.emplace_back(std::move(name),
                                        fmt::format("`{}` leads outside the corpus", cell));
            continue;
        }

        // The audio is found by the full cell, the other files by the stem alone: "x/song.mp3"
        // leads to mp3/x/song.mp3 but to lyrics/song.txt.
        const std::filesystem::path audio = root / "mp3" / cell;
        const std::filesystem::path lyrics = root / "lyrics" / (name + ".txt");
        const std::filesystem::path word_list = root / "lyrics" / (name + ".words.txt");
        const std::filesystem::path word_table = root / "annotations" / "words" / (name + ".csv");
        const std::filesystem::path line_table = root / "annotations" / "lines" / (name + ".csv");

        // The missing files are gathered first, so one reason names them together. The line table
        // is not among them, as a song can be scored without it.
        std::vector<std::string> missing;
        const std::pair<std::string_view, const std::filesystem::path*> files[] = {
            {"audio", &audio},
            {"lyrics", &lyrics},
            {"word list", &word_list},
            {"word annotations", &word_table},
        };
        for (const auto& [label, path] : files) {
            if (!is_file(*path)) {
                missing.push_back(fmt::format("{} `{}`", label, core::display(*path)));
            }
        }
        if (!missing.empty()) {
            corpus.skipped.emplace_back(std::move(name),
                                        fmt::format("{}", fmt::join(missing, ", ")));
            continue;
        }

        const auto words = core::read_regular_text(word_list, annotation_size_limit);
        if (!words) {
            corpus.skipped.emplace_back(std::move(name), cannot_read(word_list, words.error()));
            continue;
        }
        const auto annotations = core::read_regular_text(word_table, annotation_size_limit);
        if (!annotations) {
            corpus.skipped.emplace_back(std::move(name),
                                        cannot_read(word_table, annotations.error()));
            continue;
        }
        auto truth = parse_word_annotations(*words, *annotations);
        if (!truth) {
            corpus.skipped.emplace_back(std::move(name), truth.error().message());
            continue;
        }
        std::vector<double> line_starts;
        // A line table that cannot be read leaves the starts empty, and the song is kept.
        if (const auto line_text = core::read_regular_text(line_table, annotation_size_limit)) {
            line_starts = parse_line_starts(*line_text);
        }
        corpus.songs.push_back(CorpusSong{.name = std::move(name),
                                          .language = std::move(cells[*language_col]),
                                          .audio = audio,
                                          .lyrics = lyrics,
                                          .truth = std::move(*truth),
                                          .line_starts = std::move(line_starts)});
    }
    return corpus;
}

void write_json(core::json::Writer& w, const SongScore& score) {
    w.begin_object();
    w.field("song", score.song);
    w.field("language", score.language);
    w.field("words_truth", score.words_truth);
    w.field("words_matched", score.words_matched);
    w.field("coverage", score.coverage);
    w.field("aae_s", score.aae_s);
    w.field("pco_01", score.pco_01);
    w.field("pco_03", score.pco_03);
    w.field("estimated_rate", score.estimated_rate);
    w.field("letters_per_s", score.letters_per_s);
    w.end_object();
}

void write_json(core::json::Writer& w, const Aggregate& totals) {
    w.begin_object();
    w.field("songs", totals.songs);
    w.field("aae_s", totals.aae_s);
    w.field("aae_median_s", totals.aae_median_s);
    w.field("derailed", totals.derailed);
    w.field("pco_01", totals.pco_01);
    w.field("pco_03", totals.pco_03);
    w.field("coverage", totals.coverage);
    w.field("estimated_rate", totals.estimated_rate);
    w.end_object();
}

// Finds the longest common subsequence of the two word lists, comparing token keys and not
// spelling. The pairs come out rising in both indices, and each word is used at most once.
// Predicted a, b, c against true a, c gives (0, 0) and (2, 1): b is passed over because skipping
// it still leaves one match, while skipping the true c leaves none.
std::vector<std::pair<std::size_t, std::size_t>> pair_words(const std::vector<PredWord>& predicted,
                                                            const std::vector<TruthWord>& truth) {
    const std::size_t n = predicted.size();
    const std::size_t m = truth.size();
    std::vector<std::vector<std::uint8_t>> pred_keys;
    pred_keys.reserve(n);
    for (const PredWord& word : predicted) {
        pred_keys.push_back(tokens_of(word.text));
    }
    std::vector<std::vector<std::uint8_t>> truth_keys;
    truth_keys.reserve(m);
    for (const TruthWord& word : truth) {
        truth_keys.push_back(tokens_of(word.text));
    }

    // Suffix lengths: L[i][j] is the longest match of predicted[i..] with
    // truth[j..], so the walk from the front can choose greedily.
    const std::size_t width = m + 1;
    // One spare row and column of zeros stand for an empty rest, so the reads at i + 1 and j + 1
    // need no bounds test. The table takes four bytes per cell, about 1 MB for 500 words on each
    // side.
    std::vector<std::uint32_t> table((n + 1) * width, 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
        return table[i * width + j];
    };
    // Both loops run backwards because a cell depends on those with a higher i or j.
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            at(i, j) = keys_match(pred_keys[i], truth_keys[j])
                           ? at(i + 1, j + 1) + 1
                           : std::max(at(i + 1, j), at(i, j + 1));
        }
    }

    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < n && j < m) {
        // Taking a match at once loses nothing: one word from each list can add at most one pair
        // to what the rests allow.
        if (keys_match(pred_keys[i], truth_keys[j])) {
            pairs.emplace_back(i, j);
            ++i;
            ++j;
        } else if (at(i + 1, j) < at(i, j + 1)) {
            // Only a strictly better rest skips the true word; on a tie the predicted word is
            // skipped.
            ++j;
        } else {
            ++i;
        }
    }
    return pairs;
}

// Scores a song on its paired words. Coverage is the share of true words that found a partner,
// while the mean error and the two shares within a limit look at pairs only, so they must be read
// together with it. Errors of 0.05, 0.2 and 0.4 s give a mean of about 0.217 s, 1/3 within 0.1 s
// and 2/3 within 0.3 s.
SongScore score(std::string_view song, std::string_view language,
                const std::vector<PredWord>& predicted, const std::vector<TruthWord>& truth) {
    // 0.1 s and 0.3 s widened by 1e-9 s, so that an error equal to them up
    // to rounding counts as within.
    constexpr double within_01_s = 0.100000001;
    constexpr double within_03_s = 0.300000001;

    const auto pairs = pair_words(predicted, truth);
    SongScore out{.song = std::string(song), .language = std::string(language)};
    out.words_truth = truth.size();
    out.words_matched = pairs.size();
    out.coverage =
        truth.empty() ? 0.0 : static_cast<double>(pairs.size()) / static_cast<double>(truth.size());
    if (pairs.empty()) {
        // With no pair there is no mean; infinity keeps such a song from looking like a perfect
        // one in the aggregate.
        out.aae_s = std::numeric_limits<double>::infinity();
    } else {
        double sum_s = 0.0;
        std::size_t within_01 = 0;
        std::size_t within_03 = 0;
        for (const auto& [p, t] : pairs) {
            const double error_s = std::abs(predicted[p].start_s - truth[t].start_s);
            sum_s += error_s;
            within_01 += error_s <= within_01_s ? 1U : 0U;
            within_03 += error_s <= within_03_s ? 1U : 0U;
        }
        const auto count = static_cast<double>(pairs.size());
        out.aae_s = sum_s / count;
        out.pco_01 = static_cast<double>(within_01) / count;
        out.pco_03 = static_cast<double>(within_03) / count;
    }
    if (!predicted.empty()) {
        // Counted over all predicted words, paired or not.
        const auto estimated = std::ranges::count_if(predicted, &PredWord::estimated);
        out.estimated_rate = static_cast<double>(estimated) / static_cast<double>(predicted.size());
    }
    return out;
}

// Averages the scores with equal weight per song, however many words it has. Errors of 0.1, 0.2,
// 0.3 and 9.0 s give a mean of 2.4 s, a median of 0.3 s and one derailed song. One infinite error
// makes the mean infinite, while the median can stay finite.
Aggregate aggregate(const std::vector<SongScore>& scores) {
    Aggregate out;
    if (scores.empty()) {
        return out;
    }
    const auto k = static_cast<double>(scores.size());
    std::vector<double> aae;
    aae.reserve(scores.size());
    for (const SongScore& s : scores) {
        aae.push_back(s.aae_s);
        out.aae_s += s.aae_s;
        out.derailed += s.aae_s > 5.0 ? 1U : 0U;
        out.pco_01 += s.pco_01;
        out.pco_03 += s.pco_03;
        out.coverage += s.coverage;
        out.estimated_rate += s.estimated_rate;
    }
    // A total order, so that a NaN among the errors cannot break the sort.
    std::ranges::sort(aae, [](double a, double b) { return std::strong_order(a, b) < 0; });
    out.songs = scores.size();
    // For an even count this is the upper of the two middle values.
    out.aae_median_s = aae[scores.size() / 2];
    out.aae_s /= k;
    out.pco_01 /= k;
    out.pco_03 /= k;
    out.coverage /= k;
    out.estimated_rate /= k;
    return out;
}

// Groups appear in the order their language is first met. The names are compared exactly, so "en"
// and "EN" form two groups, unlike in same_language. No group is empty, as each name comes from a
// score.
std::vector<std::pair<std::string, Aggregate>> by_language(const std::vector<SongScore>& scores) {
    std::vector<std::string> languages;
    for (const SongScore& s : scores) {
        if (std::ranges::find(languages, s.language) == languages.end()) {
            languages.push_back(s.language);
        }
    }
    std::vector<std::pair<std::string, Aggregate>> out;
    out.reserve(languages.size());
    for (std::string& language : languages) {
        std::vector<SongScore> group;
        std::ranges::copy_if(scores, std::back_inserter(group),
                             [&](const SongScore& s) { return s.language == language; });
        out.emplace_back(std::move(language), aggregate(group));
    }
    return out;
}

// ------------------------------------------------------ one song's measurement

std::string EvalError::message() const {
    switch (kind) {
    case Kind::Read:
        return fmt::format("cannot read `{}`: {}", core::display(path), os.message());
    case Kind::NoWords:
        return "no alignable words";
    case Kind::Audio:
        return decode.message();
    case Kind::Stem:
        return fmt::format("no stem: cannot decode `{}`: {}", core::display(path),
                           decode.message());
    case Kind::Align:
        return lyrics.message();
    }
    return {};
}

// Gives a number from 0 up to but not including 1 that depends on the song name and line alone, so
// a repeated run jitters each line by the same amount. The bytes of both are hashed into h, which
// is then mixed once more so that its high bits affect the low ones.
double jitter_draw(std::string_view song, std::uint64_t line) {
    std::uint64_t h = 0xcbf29ce484222325;
    const auto mix = [&h](unsigned char byte) {
        h ^= byte;
        h *= 0x100000001b3;
    };
    for (const char c : song) {
        mix(static_cast<unsigned char>(c));
    }
    // The bytes are taken by shifting, lowest first, so the result does not depend on the
    // machine's byte order.
    for (int k = 0; k < 8; ++k) {
        mix(static_cast<unsigned char>(line >> (8 * k)));
    }
    const std::uint64_t z = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9;
    // The shift by 11 leaves 53 bits, which a double holds exactly, and so the quotient stays
    // below 1.
    return static_cast<double>((z ^ (z >> 27)) >> 11) / 0x1p53;
}

// Moves a true start by the fixed shift plus a jitter of at most jitter_s either way. A start of
// 10 s, a shift of 0.5 s, a jitter of 2 s and a draw of 0.75 give 10.5 + 2 * 0.5 = 11.5 s. The
// result is never negative or NaN.
double line_stamp(std::string_view song, std::uint64_t line, double start_s,
                  const EvalOptions& options) {
    double stamp = options.shift_s + start_s;
    // "0 or less" leaves a NaN jitter to move the stamp, and so to NaN.
    if (!(options.jitter_s <= 0.0)) {
        stamp += options.jitter_s * (2.0 * jitter_draw(song, line) - 1.0);
    }
    if (std::isnan(stamp)) {
        return 0.0;
    }
    return std::max(0.0, stamp);
}

// Line i of the transcript takes start i of the song, by position alone. Lines beyond the known
// starts are handed an empty stamp instead of being left as they were.
void stamp_lines(Transcript& transcript, const CorpusSong& song, const EvalOptions& options) {
    for (std::size_t i = 0; i < transcript.lines().size(); ++i) {
        std::optional<double> stamp;
        if (i < song.line_starts.size()) {
            stamp = line_stamp(song.name, i, song.line_starts[i], options);
        }
        transcript.set_stamp(i, stamp);
    }
}

// Runs one song from its files to its score. The cheap steps come first: the lyrics are read and
// checked for tokens before any audio is decoded. A step that fails returns an error of its own
// kind, and nothing is scored in part.
std::expected<SongScore, EvalError>
evaluate_song(const CorpusSong& song, const ml::Runtime& runtime, const ml::Loaded& model,
              const EvalOptions& options, const std::atomic<bool>& cancel) {
    auto text = chart::read_lyrics_text(song.lyrics, lyrics_size_limit);
    if (!text) {
        return std::unexpected(EvalError{
            .kind = EvalError::Kind::Read, .path = song.lyrics, .os = std::move(text.error())});
    }
    Transcript transcript = Transcript::parse(*text);
    if (transcript.tokens().empty()) {
        return std::unexpected(EvalError{.kind = EvalError::Kind::NoWords});
    }
    // The stamps must be in the transcript before it is handed to the alignment.
    if (options.anchors) {
        stamp_lines(transcript, song, options);
    }

    auto mix = audio::decode_file(song.audio);
    if (!mix) {
        return std::unexpected(
            EvalError{.kind = EvalError::Kind::Audio, .decode = std::move(mix.error())});
    }
    std::optional<audio::AudioData> stem;
    if (options.vocals_dir) {
        // A stem that was asked for but cannot be decoded fails the song; the mix is not used in
        // its place.
        const std::filesystem::path path = *options.vocals_dir / song.name / "vocals.wav";
        auto decoded = audio::decode_file(path);
        if (!decoded) {
            return std::unexpected(EvalError{
                .kind = EvalError::Kind::Stem, .path = path, .decode = std::move(decoded.error())});
        }
        stem = std::move(*decoded);
    }

    Source source{
        .text = "corpus:" + song.name,
        .separator = stem ? "external" : "none",
        .aligner = {},
    };
    // Stays empty when the options ask for no anchors. Otherwise the radius comes from the options
    // and the other two values from the job's own settings.
    std::optional<AnchorSettings> anchor_settings;
    if (options.anchors) {
        anchor_settings = AnchorSettings{
            .radius_s = options.tolerance_s,
            .known_radius_s = job_anchor_settings.known_radius_s,
            .min_stamped_share = job_anchor_settings.min_stamped_share,
        };
    }
    // The evaluation never hashes the audio: nothing it keeps names it.
    auto aligned = align_with(
        *mix, stem ? &*stem : nullptr, std::string(), transcript, std::move(source), runtime, model,
        anchor_settings, [](const Progress&) {}, cancel);
    if (!aligned) {
        return std::unexpected(
            EvalError{.kind = EvalError::Kind::Align, .lyrics = std::move(aligned.error())});
    }
    Alignment& alignment = aligned->alignment;
    // The gate works before the words are collected, so the score is that of the gated alignment.
    if (options.gate) {
        gate(alignment, transcript, aligned->evidence, aligned->warp, GateSettings{},
             sound_end_s(*mix));
    }

    // The words of all lines go into one list, since the pairing runs over the whole song and
    // ignores line breaks.
    std::vector<PredWord> predicted;
    for (const AlignedLine& line : alignment.lines) {
        for (const AlignedWord& word : line.words) {
            predicted.push_back(
                {.text = word.text, .start_s = word.start_s, .estimated = word.estimated});
        }
    }
    SongScore result = score(song.name, song.language, predicted, song.truth);
    // The scoring function sees only words, so this rate is filled in here.
    result.letters_per_s = aligned->evidence.letters_per_s;
    return result;
}

// All limits are strict, so a value equal to its limit fails, as do NaN and an infinite mean
// error. The song count keeps an empty aggregate from passing.
bool passes_gates(const Aggregate& all) {
    return all.songs > 0 && all.aae_s < gate_aae_s && all.pco_01 > gate_pco_01 &&
           all.pco_03 > gate_pco_03;
}

std::string EvalReport::to_json() const {
    core::json::Writer w(core::json::Style::Pretty);
    w.begin_object();
    w.field("schema", schema);
    w.field("aligner", aligner);
    w.field("gated", gated);
    w.key("songs");
    w.begin_array();
    for (const SongScore& song : songs) {
        write_json(w, song);
    }
    w.end_array();
    w.key("by_language");
    // Each language is written as an array of its name and its totals, which keeps the order of
    // the groups.
    w.begin_array();
    for (const auto& [language, totals] : by_language) {
        w.begin_array();
        w.string(language);
        write_json(w, totals);
        w.end_array();
    }
    w.end_array();
    w.key("all");
    write_json(w, all);
    w.end_object();
    return w.take();
}

std::string CorpusEvalError::message() const {
    switch (kind) {
    case Kind::Corpus:
        return corpus.message();
    case Kind::Model:
        return ml.message();
    case Kind::NoSongs:
        return fmt::format("no songs to evaluate in `{}`", core::display(root));
    case Kind::NoScores:
        return "nothing could be evaluated";
    case Kind::Cancelled:
        return "evaluation cancelled";
    }
    return {};
}

namespace {

// Ignores case for the letters A to Z only, where lower case is 32 higher; other bytes must be
// equal.
bool same_language(std::string_view language, std::string_view wanted) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (language.size() != wanted.size()) {
        return false;
    }
    for (std::size_t i = 0; i < language.size(); ++i) {
        if (lower(language[i]) != lower(wanted[i])) {
            return false;
        }
    }
    return true;
}

// The pointers lead into corpus.songs, so the corpus must outlive them and its list must not
// change. The limit counts songs that passed the language test, and a limit of 0 chooses none.
std::vector<const CorpusSong*> choose_songs(const JamendoCorpus& corpus,
                                            const CorpusOptions& options) {
    std::vector<const CorpusSong*> chosen;
    for (const CorpusSong& song : corpus.songs) {
        if (chosen.size() >= options.limit) {
            break;
        }
        if (!options.language || same_language(song.language, *options.language)) {
            chosen.push_back(&song);
        }
    }
    return chosen;
}

} // namespace

// Loads the corpus, then the model, then scores the chosen songs one after another with the same
// runtime. Skipped songs are reported before the model is looked for, so they are told even when
// the run then fails. A song's failure goes to the progress callback and the loop goes on; a
// report needs at least one score.
std::expected<EvalReport, CorpusEvalError>
evaluate_corpus(const std::filesystem::path& root, const CorpusOptions& options,
                const ml::ModelSpec& model, const std::optional<ml::ModelStore>& store,
                const std::function<void(const CorpusEvent&)>& progress,
                const std::atomic<bool>& cancel, const core::MonotonicClock& clock) {
    using Kind = CorpusEvalError::Kind;
    auto corpus = JamendoCorpus::load(root);
    if (!corpus) {
        return std::unexpected(
            CorpusEvalError{.kind = Kind::Corpus, .corpus = std::move(corpus.error())});
    }
    for (auto& [name, reason] : corpus->skipped) {
        progress(corpus_progress::Skipped{.name = std::move(name), .reason = std::move(reason)});
    }
    const auto found = ml::require_store(store);
    if (!found) {
        return std::unexpected(CorpusEvalError{.kind = Kind::Model, .ml = found.error()});
    }
    ml::Runtime runtime;
    auto loaded = runtime.load(*found, model);
    if (!loaded) {
        return std::unexpected(
            CorpusEvalError{.kind = Kind::Model, .ml = std::move(loaded.error())});
    }

    const std::vector<const CorpusSong*> chosen = choose_songs(*corpus, options);
    if (chosen.empty()) {
        return std::unexpected(CorpusEvalError{.kind = Kind::NoSongs, .root = root});
    }
    const std::size_t n = chosen.size();
    progress(corpus_progress::Starting{.songs = n});
    EvalReport report{.aligner = aligner_text(*loaded), .gated = options.song.gate};
    for (std::size_t i = 0; i < n; ++i) {
        // A cancel seen here gives up the scores already made.
        if (cancel.load()) {
            return std::unexpected(CorpusEvalError{.kind = Kind::Cancelled});
        }
        const CorpusSong& song = *chosen[i];
        const std::chrono::nanoseconds started = clock();
        auto result = evaluate_song(song, runtime, *loaded, options.song, cancel);
        // A clock that steps back gives 0 and not a negative time.
        const auto took = std::max(std::chrono::nanoseconds::zero(), clock() - started);
        if (!result) {
            // The index counts from 1 through all chosen songs, failed ones included.
            progress(corpus_progress::Failed{
                .index = i + 1, .songs = n, .song = song.name, .error = std::move(result.error())});
            continue;
        }
        // The event must go out before the score is moved into the report below.
        progress(
            corpus_progress::Scored{.index = i + 1, .songs = n, .score = *result, .took = took});
        report.songs.push_back(std::move(*result));
    }
    if (report.songs.empty()) {
        return std::unexpected(CorpusEvalError{.kind = Kind::NoScores});
    }
    // Both totals are worked out from the single scores, so the overall mean weighs songs and not
    // languages.
    report.by_language = by_language(report.songs);
    report.all = aggregate(report.songs);
    return report;
}

} // namespace tavelark::lyrics
