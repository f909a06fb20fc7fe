// lyrics-eval over real speech: words spoken one by one by espeak-ng, their
// leading silence trimmed by sox, each placed at a known time. The stand-in
// acoustic model hears tones, not speech, so only the run and the report's
// form are checked, never its accuracy.

#include "audio/decode.hpp"
#include "core/json.hpp"
#include "lyrics/corpus_maker.hpp"
#include "support/cli_env.hpp"
#include "support/process.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelark::lyrics {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using tavelark::test::TempDir;
using test::CorpusEntry;

// Splits PATH at its colons and stops at the first folder that holds `program` with execute
// permission. An unset PATH is read as an empty one, so the loop never runs and the answer is
// false. Empty segments are passed over.
bool on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        const fs::path candidate = fs::path(folder) / program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        // The last folder needs its own branch: npos + 1 wraps to 0, so the substr would give back
        // the same text and the loop would never end.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

// `word` as espeak-ng speaks it, from its first sound on; empty (and a
// failure) when a tool fails.
audio::AudioData spoken(const fs::path& folder, const std::string& word) {
    // The word names both files, so a word used twice, such as "the", overwrites its earlier
    // recording. That does no harm, because the samples are decoded into memory before the next
    // call.
    const fs::path raw = folder / (word + ".raw.wav");
    const fs::path trimmed = folder / (word + ".wav");
    const auto speak = tavelark::test::run_process("espeak-ng", {"-w", raw.native(), word});
    // EXPECT, not ASSERT, here and below: gtest's ASSERT macros return without a value, which a
    // function returning AudioData can't do.
    EXPECT_EQ(speak.status, 0) << speak.err;
    const auto trim = tavelark::test::run_process(
        "sox", {raw.native(), trimmed.native(), "silence", "1", "0.01", "1%"});
    EXPECT_EQ(trim.status, 0) << trim.err;
    auto decoded = audio::decode_file(trimmed);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
    return decoded ? std::move(*decoded) : audio::AudioData{};
}

// A song of `lines` whose words start every 1.2 s from 1 s on, each line's
// first word 0.6 s after the last line's.
CorpusEntry speech_entry(const fs::path& folder, const std::string& name,
                         const std::vector<std::vector<std::string>>& lines) {
    // For "hold the line / sing it loud" the words start at 1.0, 2.2, 3.4 and then 5.2, 6.4, 7.6
    // s: a new line begins 1.8 s after the last word before it began.
    CorpusEntry entry{.name = name, .language = "en"};
    std::vector<std::pair<audio::AudioData, double>> placed;
    double at = 1.0;
    for (const auto& line : lines) {
        entry.line_starts.push_back(at);
        for (std::size_t k = 0; k < line.size(); ++k) {
            entry.lyrics += (k > 0 ? " " : "") + line[k];
            entry.words.push_back(line[k]);
            entry.word_starts.push_back(at);
            placed.emplace_back(spoken(folder, line[k]), at);
            at += 1.2;
        }
        entry.lyrics += "\n";
        at += 0.6;
    }
    // The first word's rate becomes the rate of the whole song, so `lines` must hold at least one
    // word; front() of an empty vector is undefined.
    entry.rate = placed.front().first.sample_rate;
    // After the last word `at` has already moved on by 1.2 and 0.6 s, so the six-word song ends at
    // 9.4 + 1.0 = 10.4 s.
    entry.mix.assign(static_cast<std::size_t>((at + 1.0) * entry.rate), 0.0F);
    for (const auto& [word, start] : placed) {
        EXPECT_EQ(word.sample_rate, entry.rate);
        const auto first = static_cast<std::size_t>(start * entry.rate);
        // Samples are copied in, not added, so a word longer than 1.2 s would lose its tail to the
        // next one. The second bound keeps the copy inside the mix.
        for (std::size_t i = 0; i < word.samples.size() && first + i < entry.mix.size(); ++i) {
            entry.mix[first + i] = word.samples[i];
        }
    }
    return entry;
}

TEST(EvalSpeech, RunsOverSpokenWordsAndWritesTheReport) {
    if (!on_path("espeak-ng") || !on_path("sox")) {
        GTEST_SKIP() << "espeak-ng and sox are needed to speak the corpus";
    }
    const TempDir dir;
    const fs::path root = dir / "corpus";
    // espeak-ng and sox write into this folder while the arguments of write_corpus are built, so
    // it has to exist first.
    fs::create_directories(dir / "words");
    test::write_corpus(root,
                       {speech_entry(dir / "words", "spoken-one",
                                     {{"hold", "the", "line"}, {"sing", "it", "loud"}}),
                        speech_entry(dir / "words", "spoken-two",
                                     {{"under", "the", "morning", "sun"}, {"walk", "home"}})});

    tavelark::test::World world;
    world.data_dir = tavelark::test::data_dir_under(dir.path() / "home");
    tavelark::test::install_standin(world.models.registry, *world.data_dir, "wav2vec2-base-960h",
                                    "acoustic.onnx");
    const fs::path report = dir / "r.json";
    const auto run = tavelark::test::run_in_process(
        {"lyrics-eval", "--corpus", root.native(), "--out", report.native()}, world);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("\nwrote " + report.native() + "\n")) << run.out;

    auto parsed = core::json::parse<Value>(tavelark::test::read_file(report));
    ASSERT_TRUE(parsed) << parsed.error().message();
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed->object) {
        keys.push_back(key);
    }
    // Compares order as well as names, so moving a field in the report fails here too.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "aligner", "gated", "songs", "by_language",
                                              "all"}));
    EXPECT_EQ(parsed->find("schema")->string, "tavelark.lyrics-eval/1");
    const std::vector<Value>& songs = parsed->find("songs")->array;
    ASSERT_EQ(songs.size(), 2U);
    EXPECT_EQ(songs[0].find("song")->string, "spoken-one");
    // 3 + 3 words in the first song, 4 + 2 in the second.
    EXPECT_EQ(songs[0].find("words_truth")->unsigned_value, 6U);
    EXPECT_EQ(songs[1].find("words_truth")->unsigned_value, 6U);
    EXPECT_EQ(parsed->find("all")->find("songs")->unsigned_value, 2U);
}

} // namespace
} // namespace tavelark::lyrics
