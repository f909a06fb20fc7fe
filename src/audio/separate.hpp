#pragma once

// The outside stem separator (demucs, run as a child process): whether it is
// installed, its argument list, one run over a song in a scratch folder with
// the devices tried in turn, and why a run gave no stems.

#include "audio/decode.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelark::audio {

/// The external stem separator and the model it runs.
inline constexpr std::string_view separator_program = "demucs";
inline constexpr std::string_view separator_model = "htdemucs";
/// The stems the separator makes, in the order they are checked.
inline constexpr std::string_view separator_stems[] = {"vocals", "drums", "bass", "other"};

/// Where a successful run left its stems.
struct Separation {
    /// The folder holding "{stem}.wav" per stem: "stems/htdemucs/mix" in the
    /// scratch folder.
    std::filesystem::path dir;
    /// The device that worked, "mps" or "cpu".
    std::string device;
};

/// Why a run gave no stems.
struct SeparateError {
    enum class Kind {
        NotInstalled, ///< the separator cannot be started or does not answer
        Failed,       ///< it failed on every device (`devices`)
        Missing,      ///< it reported success but `stem` has no file
        Io,           ///< `step` failed with `detail`
    };
    Kind kind = Kind::Failed;
    std::string devices;
    std::string stem;
    std::string step;
    std::string detail;

    [[nodiscard]] static SeparateError not_installed();
    [[nodiscard]] static SeparateError failed(std::string devices);
    [[nodiscard]] static SeparateError missing(std::string stem);
    [[nodiscard]] static SeparateError io(std::string step, std::string detail);

    /// "demucs is not installed - `pipx install demucs`", "demucs could not
    /// separate the song (tried {devices})", "demucs reported success but
    /// `{stem}` is missing", or "{step}: {detail}".
    [[nodiscard]] std::string message() const;
};

/// True when "demucs --help" starts and exits with status 0. Its output is
/// dropped.
[[nodiscard]] bool available();

/// Separates `audio` in `scratch`: empties it, writes the song there as
/// "mix.wav" (16-bit, its own rate and channels), runs the separator on
/// "mps" and, when that fails, on "cpu", and checks that the stem files are
/// there: `two_stems` alone when given, else all four. The scratch folder
/// is left for the caller to remove. Errors: see `SeparateError`; without a
/// separator nothing on disk is touched.
[[nodiscard]] std::expected<Separation, SeparateError>
separate(const Channels& audio, const std::filesystem::path& scratch,
         std::optional<std::string_view> two_stems);

/// The separator's argument list: ["--two-stems={}"], "-n", "htdemucs",
/// "-d", device, "-o", output folder, input file.
[[nodiscard]] std::vector<std::string> demucs_args(const std::filesystem::path& input,
                                                   const std::filesystem::path& output,
                                                   std::string_view device,
                                                   std::optional<std::string_view> two_stems);

/// Where the separator puts the stems of `input`: output / model / the
/// input's file stem.
[[nodiscard]] std::filesystem::path output_dir(const std::filesystem::path& output,
                                               const std::filesystem::path& input,
                                               std::string_view model);

} // namespace tavelark::audio
