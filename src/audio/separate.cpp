/*
 * Runs the external separator over a song and manages the folder that the work happens in. A
 * `SeparationScratch` owns one run's folder and removes it when destroyed; `separate` works in a
 * folder given by its caller, normally the one below that. There it checks that the program
 * answers, empties the folder, writes the input, tries the devices in turn and looks for the stem
 * files. The first step that fails ends the run with a `SeparateError`, whose `message` words it
 * for the user.
 */
#include "audio/separate.hpp"

#include "audio/wav.hpp"
#include "core/interrupt.hpp"
#include "core/process.hpp"
#include "core/scratch.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace tavelark::audio {

namespace {

// The separator names its result folder after this file's stem, so "mix" comes back as the last
// part of `output_dir`.
constexpr std::string_view input_name = "mix.wav";
constexpr std::string_view output_name = "stems";

// A program that could not be run and one that reported failure both give false; callers cannot
// tell them apart.
bool runs(const std::vector<std::string>& args) {
    // The separator's own output never reaches a message: only its exit
    // status counts.
    const auto ran = core::run_captured(std::string(separator_program), args);
    return ran && ran->succeeded();
}

SeparateError io_error(std::string_view step, const std::error_code& ec) {
    return SeparateError::io(std::string(step), ec.message());
}

// The `error_code` overload makes a failed lookup count as no file instead of throwing.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

} // namespace

std::expected<SeparationScratch, std::string>
SeparationScratch::create(const std::filesystem::path& temp_base, std::string_view root_name,
                          std::string_view label) {
    const auto root = core::private_temp_dir(temp_base, root_name);
    if (!root) {
        return std::unexpected(root.error());
    }
    // Recorded for an interrupt as soon as it exists: the separation copies
    // the whole song into it.
    const auto held = core::hold_leftovers();
    auto own = core::unique_dir_in(*root, core::safe_name(label));
    if (!own) {
        return std::unexpected(own.error());
    }
    core::record_leftover(held, *own, core::Leftover::Folder);
    // From here the object owns the folder. The shared root above it is not removed with it.
    return SeparationScratch(std::move(*own));
}

// The source's path is emptied explicitly, since a moved-from path has no guaranteed value and the
// source's destructor would remove whatever folder it still named.
SeparationScratch::SeparationScratch(SeparationScratch&& other) noexcept
    : dir_(std::exchange(other.dir_, {})) {}

SeparationScratch& SeparationScratch::operator=(SeparationScratch&& other) noexcept {
    // Without this test, assigning an object to itself would delete its own folder.
    if (this != &other) {
        // The folder held so far goes first; once `dir_` is overwritten nothing would remove it.
        remove();
        dir_ = std::exchange(other.dir_, {});
    }
    return *this;
}

std::filesystem::path SeparationScratch::separation_dir() const {
    return dir_ / "separation";
}

void SeparationScratch::remove() noexcept {
    // An empty path means that no folder is owned: after a move, or after an earlier `remove`.
    // That makes the destructor's call harmless in both cases.
    if (!dir_.empty()) {
        core::remove_leftover(dir_, core::Leftover::Folder);
        dir_.clear();
    }
}

// This and the next three makers set only the fields that `message` reads for their kind; the
// others stay empty.
SeparateError SeparateError::not_installed() {
    SeparateError e;
    e.kind = Kind::NotInstalled;
    return e;
}

SeparateError SeparateError::failed(std::string devices) {
    SeparateError e;
    e.kind = Kind::Failed;
    e.devices = std::move(devices);
    return e;
}

SeparateError SeparateError::missing(std::string stem) {
    SeparateError e;
    e.kind = Kind::Missing;
    e.stem = std::move(stem);
    return e;
}

SeparateError SeparateError::io(std::string step, std::string detail) {
    SeparateError e;
    e.kind = Kind::Io;
    e.step = std::move(step);
    e.detail = std::move(detail);
    return e;
}

std::string SeparateError::message() const {
    switch (kind) {
    case Kind::NotInstalled:
        return fmt::format("{} is not installed - `pipx install {}`", separator_program,
                           separator_program);
    case Kind::Failed:
        return fmt::format("{} could not separate the song (tried {})", separator_program, devices);
    case Kind::Missing:
        return fmt::format("{} reported success but `{}` is missing", separator_program, stem);
    case Kind::Io:
        return fmt::format("{}: {}", step, detail);
    }
    // Reached only by a value outside the enumerators.
    return {};
}

// Starts the program anew on each call; the answer is not remembered.
bool available() {
    return runs({"--help"});
}

std::vector<std::string> demucs_args(const std::filesystem::path& input,
                                     const std::filesystem::path& output, std::string_view device,
                                     std::optional<std::string_view> two_stems) {
    std::vector<std::string> args;
    // Option and value form one argument. With "vocals" on "cpu" the list is "--two-stems=vocals",
    // "-n", "htdemucs", "-d", "cpu", "-o", then the two paths.
    if (two_stems) {
        args.push_back(fmt::format("--two-stems={}", *two_stems));
    }
    args.insert(args.end(), {"-n", std::string(separator_model), "-d", std::string(device), "-o",
                             core::display(output), core::display(input)});
    return args;
}

// Must agree with what `demucs_args` passes: output "stems", model "htdemucs" and input "mix.wav"
// give "stems/htdemucs/mix".
std::filesystem::path output_dir(const std::filesystem::path& output,
                                 const std::filesystem::path& input, std::string_view model) {
    return output / std::string(model) / core::display(input.filename().stem());
}

std::expected<Separation, SeparateError> separate(const Channels& audio,
                                                  const std::filesystem::path& scratch,
                                                  std::optional<std::string_view> two_stems,
                                                  std::int64_t pid) {
    // Comes before the folder is emptied, so a missing separator costs the caller none of its
    // contents.
    if (!available()) {
        return std::unexpected(SeparateError::not_installed());
    }
    std::error_code ec;
    // Deletes everything in `scratch`, so it must be a folder of the caller's own. Stems left from
    // an earlier run could otherwise pass the file check at the end.
    std::filesystem::remove_all(scratch, ec); // a folder that is not there is fine
    ec.clear();
    std::filesystem::create_directories(scratch, ec);
    if (ec) {
        return std::unexpected(io_error("creating the scratch directory", ec));
    }
    const std::filesystem::path input = scratch / std::string(input_name);
    if (auto written = write_wav16(input, audio, pid); !written) {
        return std::unexpected(
            io_error("writing the separator's input", written.error().error_code()));
    }
    const std::filesystem::path output = scratch / std::string(output_name);
    // "mps" is the GPU backend on Apple hardware. Any failure there, not just a missing device,
    // leads to a full second run on the processor, and `device` then names the one that worked.
    std::string device = "mps";
    if (!runs(demucs_args(input, output, device, two_stems))) {
        device = "cpu";
        if (!runs(demucs_args(input, output, device, two_stems))) {
            return std::unexpected(SeparateError::failed("mps, cpu"));
        }
    }
    const std::filesystem::path dir = output_dir(output, input, separator_model);
    // Holds views into the caller's string or the constant list, both of which outlast this call.
    std::vector<std::string_view> wanted;
    if (two_stems) {
        wanted.push_back(*two_stems);
    } else {
        wanted.assign(std::begin(separator_stems), std::end(separator_stems));
    }
    // A successful exit status alone is not enough. The first absent stem in list order is
    // reported: with drums and other both missing, the error names drums.
    for (const std::string_view stem : wanted) {
        if (!is_file(dir / fmt::format("{}.wav", stem))) {
            return std::unexpected(SeparateError::missing(std::string(stem)));
        }
    }
    // Only the path is returned; the stems still lie in `scratch` and must be read before that is
    // removed.
    return Separation{.dir = dir, .device = device};
}

} // namespace tavelark::audio
