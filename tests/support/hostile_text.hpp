#pragma once

// The hostile texts that every print of an outside text is tried with, and
// the table shape of the places such a text reaches the terminal from: a
// row names the command and where the text comes from, builds its fixture
// around the raw text and runs the command. Every row is tried with every
// text: none may reach the terminal raw, and the row's own line must show
// the text escaped.

#include "support/cli_env.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::test {

struct HostileText {
    const char* label;
    std::string raw;
    /// How the terminal is shown the text.
    std::string shown;
};

inline const std::vector<HostileText>& hostile_texts() {
    static const std::vector<HostileText> texts{
        {"clears the screen", "A\x1b[2JB", "A\\u{1b}[2JB"},
        {"retitles the terminal", "A\x1b]0;owned\x07", "A\\u{1b}]0;owned\\u{7}"},
        {"forges a line", "A\r\nok 0", "A\\r\\nok 0"},
        {"delete", "A\x7f", "A\\u{7f}"},
        {"eight-bit CSI",
         "A\xc2\x9b"
         "2J",
         "A\\u{9b}2J"},
        {"a stray byte",
         "A\x9b"
         "2J",
         "A\xef\xbf\xbd"
         "2J"},
        {"reorders the line",
         "A\xe2\x80\xae"
         "cba\xe2\x81\xa7"
         "x\xd8\x9c",
         "A\\u{202e}cba\\u{2067}x\\u{61c}"},
        {"accents", "Sigur R\xc3\xb3s", "Sigur R\xc3\xb3s"},
        {"ideographs", "\xe6\x9d\xb1\xe4\xba\xac", "\xe6\x9d\xb1\xe4\xba\xac"},
    };
    return texts;
}

/// Whether `text` holds a byte that a terminal acts on: a C0 control other
/// than the line feed, DEL, the UTF-8 form of a C1 control, or a
/// bidirectional formatting character (U+061C, U+200E, U+200F, U+202A to
/// U+202E, U+2066 to U+2069), which reorders the line.
inline bool has_raw_control(const std::string& text) {
    const auto at = [&](std::size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0U;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0xd8 && at(i + 1) == 0x9c) {
            return true;
        }
        if (byte == 0xe2 && ((at(i + 1) == 0x80 && (at(i + 2) == 0x8e || at(i + 2) == 0x8f ||
                                                    (at(i + 2) >= 0xaa && at(i + 2) <= 0xae))) ||
                             (at(i + 1) == 0x81 && at(i + 2) >= 0xa6 && at(i + 2) <= 0xa9))) {
            return true;
        }
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f) {
            return true;
        }
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                return true;
            }
        }
        if (byte >= 0x80 && byte <= 0x9f &&
            (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80)) {
            return true;
        }
    }
    return false;
}

inline bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

/// What a row's command printed, and the part of it (standard output and
/// standard error together) that shows the text.
struct Printed {
    CliOutcome outcome;
    /// The expected exit status.
    int status = 0;
    /// A part of `outcome.out + outcome.err` that must appear, built with
    /// the text's `shown` form.
    std::string want;
};

/// One place an outside text reaches the terminal from.
struct PrintSite {
    /// The command line, as a user would name it ("analyze", "telemetry show").
    const char* command;
    /// Where the text comes from ("song file name", "chart title", ...).
    const char* source;
    /// Builds the fixture in `dir` around `text.raw`, runs the command and
    /// says what it must have printed; none when this place cannot hold the
    /// text at all (a JSON roster cannot hold a stray byte).
    std::function<std::optional<Printed>(const std::filesystem::path& dir, const HostileText& text)>
        run;
};

/// The rows of the career, telemetry, sync and play commands; the escape
/// test tries them with the rows of the other commands as one table.
const std::vector<PrintSite>& career_and_play_print_sites();

} // namespace tavelark::test
