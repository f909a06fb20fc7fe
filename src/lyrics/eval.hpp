#pragma once

// Measuring the aligner against word-level ground truth: the reader of a
// JamendoLyrics MultiLang checkout, the scores of one aligned song and
// their totals over many, and the whole evaluation of a corpus as one job.
//
// Corpus layout under its root ("{}" is the song's name, the file stem of
// its `Filepath` cell):
//
//     JamendoLyrics.csv              header with Filepath and Language, a row per song
//     mp3/<Filepath>                 the mix
//     lyrics/{}.txt                  the lyrics handed to the aligner
//     lyrics/{}.words.txt            one word per line
//     annotations/words/{}.csv       word_start and word_end per word
//     annotations/lines/{}.csv       optional: start_time per lyric line
//
// Every table is read with the small dialect of `csv_split`. The reader only
// reads files under the root and writes nothing.

#include "audio/decode.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/os_error.hpp"
#include "lyrics/align.hpp"
#include "lyrics/transcript.hpp"
#include "ml/error.hpp"
#include "ml/registry.hpp"
#include "ml/runtime.hpp"
#include "ml/store.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavelark::lyrics {

/// The largest corpus table read, in bytes (16 MiB): a line per song, a
/// few kilobytes for a whole corpus.
inline constexpr std::uint64_t corpus_table_size_limit = 16ULL * 1024 * 1024;

/// The largest word list, word annotation table or line annotation table
/// of one song read, in bytes (16 MiB): each a few kilobytes.
inline constexpr std::uint64_t annotation_size_limit = 16ULL * 1024 * 1024;

/// One annotated word.
struct TruthWord {
    /// The word as the word list spells it (trimmed).
    std::string text{};
    /// Seconds, finite and not negative.
    double start_s = 0.0;
    /// Seconds, finite and not negative; checked but used by no score.
    double end_s = 0.0;

    friend bool operator==(const TruthWord&, const TruthWord&) = default;
};

/// The corpus table under `root`: "JamendoLyrics.csv".
[[nodiscard]] inline std::filesystem::path corpus_table(const std::filesystem::path& root) {
    return root / "JamendoLyrics.csv";
}

/// One song of the corpus that can be evaluated.
struct CorpusSong {
    /// The file stem of its `Filepath` cell (`song_name`).
    std::string name{};
    /// The row's `Language` cell verbatim (untrimmed, case kept).
    std::string language{};
    /// root/mp3/<Filepath>.
    std::filesystem::path audio{};
    /// root/lyrics/<name>.txt.
    std::filesystem::path lyrics{};
    /// The word annotations, one per word of the word list, in order.
    std::vector<TruthWord> truth{};
    /// Seconds, from the line annotations in file order; empty when that
    /// file is missing or unusable.
    std::vector<double> line_starts{};

    friend bool operator==(const CorpusSong&, const CorpusSong&) = default;
};

/// Why a corpus cannot be loaded at all.
struct CorpusError {
    enum class Kind : std::uint8_t {
        Unreadable,     ///< table, os: "cannot read `{}`: {}"
        MissingColumns, ///< table, header: "`{}` lacks the Filepath/Language columns: {}"
    };
    Kind kind = Kind::Unreadable;
    /// The corpus table's path.
    std::filesystem::path table{};
    /// Unreadable: why.
    core::OsError os{};
    /// MissingColumns: the header's cells.
    std::vector<std::string> header{};

    /// The header cells show as a list: `["Path", "Lang"]`, each cell
    /// quoted with backslash escapes.
    [[nodiscard]] std::string message() const;
};

/// A loaded corpus.
struct JamendoCorpus {
    /// The root as given.
    std::filesystem::path root{};
    /// The evaluable songs, in the order of the corpus table.
    std::vector<CorpusSong> songs{};
    /// (name, reason) for every row naming a song that cannot be evaluated,
    /// in table order.
    std::vector<std::pair<std::string, std::string>> skipped{};

    /// Reads the corpus under `root` (the table up to
    /// `corpus_table_size_limit`, each song's word list and annotation
    /// tables up to `annotation_size_limit`). A row is skipped, with its reason,
    /// when its `Filepath` cell is absolute or climbs with "..", or its song
    /// name is ".." ("`{}` leads outside the corpus"; no file of it is looked
    /// at), when its audio, lyrics, word list or word annotations are not
    /// regular files ("{label} `{path}`" for each, joined by ", "), when the
    /// word list or the word annotations cannot be read as UTF-8 text
    /// ("cannot read `{}`: {}"), or when the annotations do not fit the word
    /// list (the `AnnotationError`'s text). Blank rows and rows too short
    /// for either column are passed over in silence, as are missing or
    /// unreadable line annotations (no line starts).
    /// Errors: the table cannot be read, or its first line lacks a
    /// "Filepath" or a "Language" cell (exact, case-sensitive).
    [[nodiscard]] static std::expected<JamendoCorpus, CorpusError>
    load(const std::filesystem::path& root);
};

/// Why word annotations do not fit their word list.
struct AnnotationError {
    enum class Kind : std::uint8_t {
        MissingColumns, ///< header: "annotation header lacks word_start/word_end: {}"
        RowCount,       ///< rows, words: "{} annotation rows but {} words in the word list"
        BadTime,        ///< row, line: "row {}: bad time in {}" (the line quoted)
    };
    Kind kind = Kind::MissingColumns;
    /// MissingColumns: the header's cells.
    std::vector<std::string> header{};
    /// RowCount: annotation rows counted (one past the words when the table
    /// runs longer) and words in the list.
    std::size_t rows = 0;
    std::size_t words = 0;
    /// BadTime: the row number, the header being row 1 and blank lines not
    /// counted, and the row's line as read.
    std::size_t row = 0;
    std::string line{};

    [[nodiscard]] std::string message() const;
};

/// The cells of one table line. A double quote toggles quoting anywhere in
/// a cell and is dropped; inside quotes, two double quotes give one and a
/// comma is text. Cells are never trimmed; a line always yields at least
/// one cell, and an unclosed quote is no error.
[[nodiscard]] std::vector<std::string> csv_split(std::string_view line);

/// A time cell: after trimming white space, a decimal number (optional
/// sign, digits with an optional point, optional exponent) that is finite
/// and not negative (-0 passes). Nothing otherwise.
[[nodiscard]] std::optional<double> time_cell(std::string_view cell);

/// The song name of a `Filepath` cell: its final path component without
/// the last extension (a leading dot is not one: ".hidden" stays whole).
/// A cell without a final component (empty, "/", or ending in "..") is its
/// own name.
[[nodiscard]] std::string song_name(std::string_view cell);

/// The ground truth of one song: the non-blank lines of `word_list`,
/// trimmed, each paired with the start and end of the data row of
/// `annotations` at the same place. The table's header is its first
/// non-blank line and names the `word_start` and `word_end` columns.
/// Errors: the header lacks a column, a start or end is not a time cell,
/// or the number of data rows differs from the number of words.
[[nodiscard]] std::expected<std::vector<TruthWord>, AnnotationError>
parse_word_annotations(std::string_view word_list, std::string_view annotations);

/// The `start_time` column of a line annotation table, seconds in file
/// order; rows without a time cell there are left out, and a table without
/// the column gives nothing.
[[nodiscard]] std::vector<double> parse_line_starts(std::string_view text);

/// One word as the aligner placed it.
struct PredWord {
    std::string text{};
    /// Seconds.
    double start_s = 0.0;
    /// Placed without acoustic evidence of its own.
    bool estimated = false;

    friend bool operator==(const PredWord&, const PredWord&) = default;
};

/// One song's result; fields in the order of its JSON keys.
struct SongScore {
    std::string song{};
    std::string language{};
    /// Annotated words.
    std::uint64_t words_truth = 0;
    /// Predicted-annotated pairs.
    std::uint64_t words_matched = 0;
    /// words_matched / words_truth; 0 without annotated words.
    double coverage = 0.0;
    /// Mean absolute start error of the pairs, seconds; +inf without pairs.
    double aae_s = 0.0;
    /// Share of pairs within 0.1 s (within 0.3 s); 0 without pairs.
    double pco_01 = 0.0;
    double pco_03 = 0.0;
    /// Share of predicted words marked estimated; 0 without predicted words.
    double estimated_rate = 0.0;
    /// The aligner's letters per second for the song; `score` leaves 0.
    float letters_per_s = 0.0F;

    friend bool operator==(const SongScore&, const SongScore&) = default;
};

/// Totals over a set of songs, each song counting once; fields in the order
/// of its JSON keys. An empty set gives all zeros.
struct Aggregate {
    std::uint64_t songs = 0;
    /// Mean of the songs' `aae_s` (infinite when one of them is).
    double aae_s = 0.0;
    /// The upper median of the songs' `aae_s`, +inf sorting last.
    double aae_median_s = 0.0;
    /// Songs whose `aae_s` is above 5 s.
    std::uint64_t derailed = 0;
    double pco_01 = 0.0;
    double pco_03 = 0.0;
    double coverage = 0.0;
    double estimated_rate = 0.0;

    friend bool operator==(const Aggregate&, const Aggregate&) = default;
};

/// A `SongScore` as a JSON object: keys in field order, counts as
/// integers, `letters_per_s` in its shortest 32-bit form, a non-finite
/// number as null.
void write_json(core::json::Writer& w, const SongScore& score);

/// An `Aggregate` as a JSON object, keys in field order, a non-finite
/// number as null.
void write_json(core::json::Writer& w, const Aggregate& totals);

/// The longest common subsequence of the two word lists, words matching
/// when their `tokens_of` keys are equal and not empty, as (predicted
/// index, annotated index) pairs, both increasing. Where two choices keep
/// the match equally long, the predicted side moves on first.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>>
pair_words(const std::vector<PredWord>& predicted, const std::vector<TruthWord>& truth);

/// Scores the predicted words against the annotated ones by their paired
/// start times (ends are not compared). Never fails.
[[nodiscard]] SongScore score(std::string_view song, std::string_view language,
                              const std::vector<PredWord>& predicted,
                              const std::vector<TruthWord>& truth);

/// The totals of `scores`.
[[nodiscard]] Aggregate aggregate(const std::vector<SongScore>& scores);

/// The totals per language, languages compared byte for byte, in the order
/// of their first appearance in `scores`.
[[nodiscard]] std::vector<std::pair<std::string, Aggregate>>
by_language(const std::vector<SongScore>& scores);

// ------------------------------------------------------ one song's measurement

/// What `evaluate_song` takes of the evaluation's options.
struct EvalOptions {
    /// Hand the song's line starts to the aligner as line stamps, with
    /// anchor settings.
    bool anchors = false;
    /// Seconds: the anchor window's radius while no shift is known.
    double tolerance_s = 4.0;
    /// Seconds added to every line stamp.
    double shift_s = 0.0;
    /// Seconds: each line stamp moves by a pseudo-random amount of up to
    /// this either way; 0 or less moves nothing.
    double jitter_s = 0.0;
    /// Also listen to the vocal stem "<vocals_dir>/<song>/vocals.wav".
    std::optional<std::filesystem::path> vocals_dir{};
    /// Run the confidence gate over the alignment before it is scored.
    bool gate = true;
};

/// Why one song could not be measured.
struct EvalError {
    enum class Kind : std::uint8_t {
        Read,    ///< path, os: "cannot read `{}`: {}"
        NoWords, ///< "no alignable words"
        Audio,   ///< decode: the decoding error's own text
        Stem,    ///< path, decode: "no stem: cannot decode `{}`: {}"
        Align,   ///< lyrics: the aligner's own text
    };
    Kind kind = Kind::NoWords;
    /// Read: the lyrics file; Stem: the stem.
    std::filesystem::path path{};
    core::OsError os{};
    audio::DecodeError decode{};
    LyricsError lyrics{};

    [[nodiscard]] std::string message() const;
};

/// The draw in [0, 1) that moves line `line` of song `song`, the same in
/// every run: the 64-bit FNV-1a hash of the name's bytes followed by the
/// line number as 8 little-endian bytes, mixed as
/// z = (h ^ h >> 30) x 0xbf58476d1ce4e5b9, and the top 53 bits of
/// z ^ z >> 27 over 2^53.
[[nodiscard]] double jitter_draw(std::string_view song, std::uint64_t line);

/// The stamp that line `line` of song `song` gets from its line start
/// `start_s`: shift + start, moved by jitter x (2 x `jitter_draw` - 1) when
/// the jitter is above 0, and never below 0; 0 when that is NaN.
[[nodiscard]] double line_stamp(std::string_view song, std::uint64_t line, double start_s,
                                const EvalOptions& options);

/// Replaces the stamps of every line of `transcript`: line i takes the
/// `line_stamp` of the song's i-th line start, and a line past the last
/// line start keeps none.
void stamp_lines(Transcript& transcript, const CorpusSong& song, const EvalOptions& options);

/// Aligns `song` as the `align` command would (the mix, and the stem under
/// `options.vocals_dir`; with `options.anchors` the line starts as stamps
/// and anchor settings of `options.tolerance`, 1.0 and 0.5 s; the gate
/// unless `options.gate` is off) and scores its words against the
/// annotated ones, with the aligner's letters per second. The alignment's
/// source is "corpus:<name>", the audio is not hashed, progress is not
/// reported. Errors, in this order: `Read`, `NoWords` (no word with a
/// letter the model knows), `Audio`, `Stem`, `Align` (the aligner's,
/// cancellation included).
[[nodiscard]] std::expected<SongScore, EvalError>
evaluate_song(const CorpusSong& song, const ml::Runtime& runtime, const ml::Loaded& model,
              const EvalOptions& options, const std::atomic<bool>& cancel);

/// The format tag of the evaluation report.
inline constexpr std::string_view eval_report_schema = "tavelark.lyrics-eval/1";

/// The targets an evaluation passes: a mean AAE below 0.3 s, more than
/// 80 % of the pairs within 0.3 s and more than 55 % within 0.1 s.
inline constexpr double gate_aae_s = 0.3;
inline constexpr double gate_pco_03 = 0.8;
inline constexpr double gate_pco_01 = 0.55;

/// Whether the totals over all songs pass the targets: at least one song,
/// each comparison strict (NaN passes none).
[[nodiscard]] bool passes_gates(const Aggregate& all);

/// The report of one evaluation; fields in the order of its JSON keys.
struct EvalReport {
    /// `eval_report_schema`.
    std::string schema{eval_report_schema};
    /// `aligner_text` of the loaded model.
    std::string aligner{};
    /// Whether the confidence gate ran.
    bool gated = true;
    /// One score per evaluated song, in evaluation order.
    std::vector<SongScore> songs{};
    /// `by_language` of the scores.
    std::vector<std::pair<std::string, Aggregate>> by_language{};
    /// `aggregate` of the scores.
    Aggregate all{};

    /// The pretty JSON text, without a final newline; each language is a
    /// two-element array of its name and its totals.
    [[nodiscard]] std::string to_json() const;
};

// ------------------------------------------------------------- a whole corpus

/// What `evaluate_corpus` is told.
struct CorpusOptions {
    /// Only the songs of this language: ASCII letters compared without
    /// regard to case, every other byte exactly.
    std::optional<std::string> language{};
    /// At most this many songs, the first chosen in table order.
    std::uint64_t limit = UINT64_MAX;
    /// How each song is measured.
    EvalOptions song{};
};

/// The evaluation's progress events, in the order they come.
namespace corpus_progress {
/// A row of the corpus that names no song that can be evaluated; each
/// comes before the model is loaded.
struct Skipped {
    std::string name{};
    std::string reason{};
};
/// The songs are chosen and the first is about to be measured.
struct Starting {
    std::size_t songs = 0;
};
/// Song `index` (from 1) of `songs` could not be measured; the evaluation
/// goes on with the next.
struct Failed {
    std::size_t index = 0;
    std::size_t songs = 0;
    std::string song{};
    EvalError error{};
};
/// Song `index` (from 1) of `songs` was measured in `took`.
struct Scored {
    std::size_t index = 0;
    std::size_t songs = 0;
    SongScore score{};
    std::chrono::nanoseconds took{0};
};
} // namespace corpus_progress

/// One progress event of the evaluation.
using CorpusEvent = std::variant<corpus_progress::Skipped, corpus_progress::Starting,
                                 corpus_progress::Failed, corpus_progress::Scored>;

/// Why an evaluation failed as a whole.
struct CorpusEvalError {
    enum class Kind : std::uint8_t {
        Corpus,    ///< corpus: the corpus error's text
        Model,     ///< ml: the model error's text (no store and not installed included)
        NoSongs,   ///< root: "no songs to evaluate in `{}`"
        NoScores,  ///< "nothing could be evaluated"
        Cancelled, ///< "evaluation cancelled"
    };
    Kind kind = Kind::Corpus;
    CorpusError corpus{};
    ml::MlError ml{};
    /// NoSongs: the corpus root.
    std::filesystem::path root{};

    [[nodiscard]] std::string message() const;
};

/// Evaluates the corpus under `root` with `model` (the registered acoustic
/// model) from the model store `store`: loads the corpus (its skipped rows
/// sent as events), loads the model, chooses the songs of
/// `options.language` up to `options.limit` in table order, and measures
/// each as `evaluate_song` does, timed on `clock`, sending an event for
/// each. Sends `progress` on the calling thread. `cancel` is read before
/// each song and inside the aligner. The report holds every measured song,
/// in order, and their totals.
/// Errors, in this order: `Corpus`, `Model` (no store, the model not
/// installed or not loadable), `NoSongs` (none chosen), `Cancelled`,
/// `NoScores` (no song could be measured).
[[nodiscard]] std::expected<EvalReport, CorpusEvalError>
evaluate_corpus(const std::filesystem::path& root, const CorpusOptions& options,
                const ml::ModelSpec& model, const std::optional<ml::ModelStore>& store,
                const std::function<void(const CorpusEvent&)>& progress,
                const std::atomic<bool>& cancel, const core::MonotonicClock& clock);

} // namespace tavelark::lyrics
