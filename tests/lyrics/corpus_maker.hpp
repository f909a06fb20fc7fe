#pragma once

// Small lyrics corpora in the layout of a JamendoLyrics MultiLang checkout,
// written by the tests into a temporary folder.

#include "lyrics/tone_speech.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::lyrics::test {

/// One song of a corpus with everything the corpus holds of it.
struct CorpusEntry {
    std::string name{};
    std::string language{};
    /// The mix, written as a 16-bit WAV under the name "<name>.mp3": the
    /// decoder goes by the content.
    std::vector<float> mix{};
    std::uint32_t rate = 16000;
    /// The lyrics file's text.
    std::string lyrics{};
    /// The word list, one word per line.
    std::vector<std::string> words{};
    /// Seconds, one per word of the word list: the word annotations' starts
    /// (each word ends 0.2 s later).
    std::vector<double> word_starts{};
    /// Seconds: the line annotations' starts.
    std::vector<double> line_starts{};
};

/// Writes the corpus table and every file of `songs` under `root`.
inline void write_corpus(const std::filesystem::path& root, const std::vector<CorpusEntry>& songs) {
    std::string table = "Filepath,Language,Title\n";
    for (const CorpusEntry& song : songs) {
        table += fmt::format("{}.mp3,{},made by the test\n", song.name, song.language);
        std::filesystem::create_directories(root / "mp3");
        write_wav(root / "mp3" / (song.name + ".mp3"), song.mix, song.rate);
        tavelark::test::write_file(root / "lyrics" / (song.name + ".txt"), song.lyrics);
        std::string list;
        for (const std::string& word : song.words) {
            list += word + "\n";
        }
        tavelark::test::write_file(root / "lyrics" / (song.name + ".words.txt"), list);
        std::string words = "word_start,word_end\n";
        for (const double start : song.word_starts) {
            words += fmt::format("{},{}\n", start, start + 0.2);
        }
        tavelark::test::write_file(root / "annotations" / "words" / (song.name + ".csv"), words);
        std::string lines = "start_time,end_time,lyrics_line\n";
        for (const double start : song.line_starts) {
            lines += fmt::format("{},{},la la\n", start, start + 1.0);
        }
        tavelark::test::write_file(root / "annotations" / "lines" / (song.name + ".csv"), lines);
    }
    tavelark::test::write_file(root / "JamendoLyrics.csv", table);
}

} // namespace tavelark::lyrics::test
