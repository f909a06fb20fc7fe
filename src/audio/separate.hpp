#pragma once

// The outside stem separator (demucs, run as a child process): whether it is
// installed, its argument list, the scratch folder of one run, one run over a
// song in a scratch folder with the devices tried in turn, and why a run gave
// no stems.

#include "audio/decode.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

/// A folder of one separation run's own, removed recursively with all it
/// holds when this goes away. It lies inside the user's private scratch
/// folder "{root_name}-{uid}" under the system temporary folder
/// (`core::private_temp_dir`), where no other user can plant a link to
/// redirect the removal; it is named after the song's label by
/// `core::safe_name`, so that no label ("..", an absolute path) leads it
/// out of there, and made by this run alone (`core::unique_dir_in`), so
/// that songs whose labels differ only in what `safe_name` drops never take
/// each other's stems. Move-only.
class SeparationScratch {
public:
    /// Makes the folder for the song labelled `label` under `temp_base`.
    /// Errors: the message of the private folder or of the run's folder,
    /// naming the folder and what is wrong with it.
    [[nodiscard]] static std::expected<SeparationScratch, std::string>
    create(const std::filesystem::path& temp_base, std::string_view root_name,
           std::string_view label);

    SeparationScratch(SeparationScratch&& other) noexcept;
    SeparationScratch& operator=(SeparationScratch&& other) noexcept;
    SeparationScratch(const SeparationScratch&) = delete;
    SeparationScratch& operator=(const SeparationScratch&) = delete;
    ~SeparationScratch() { remove(); }

    /// The run's own folder.
    [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }
    /// Where `separate` works: one level down, because the separation
    /// empties and remakes its folder, so the folder made for this run stays
    /// this run's alone.
    [[nodiscard]] std::filesystem::path separation_dir() const;
    /// Removes the folder and all it holds now rather than when this goes
    /// away; a failure is passed over.
    void remove() noexcept;

private:
    explicit SeparationScratch(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::filesystem::path dir_;
};

/// True when "demucs --help" starts and exits with status 0. Its output is
/// dropped.
[[nodiscard]] bool available();

/// Separates `audio` in `scratch`: empties it, writes the song there as
/// "mix.wav" (16-bit, its own rate and channels), runs the separator on
/// "mps" and, when that fails, on "cpu", and checks that the stem files are
/// there: `two_stems` alone when given, else all four. The scratch folder
/// is left for the caller to remove; "mix.wav" is written as process
/// `pid`. Errors: see `SeparateError`; without a separator nothing on disk
/// is touched.
[[nodiscard]] std::expected<Separation, SeparateError>
separate(const Channels& audio, const std::filesystem::path& scratch,
         std::optional<std::string_view> two_stems, std::int64_t pid);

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
