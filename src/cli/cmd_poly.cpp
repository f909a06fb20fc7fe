#include "audio/decode.hpp"
#include "audio/levelling.hpp"
#include "audio/separate.hpp"
#include "chart/poly.hpp"
#include "cli/commands.hpp"
#include "cli/poly.hpp"
#include "core/os_error.hpp"
#include "core/scratch.hpp"
#include "core/song_folders.hpp"
#include "ml/runtime.hpp"
#include "ml/store.hpp"
#include "poly/transcribe.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <expected>
#include <ostream>
#include <system_error>
#include <vector>

namespace tavelark::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t cannot_start = 2;
constexpr std::uint8_t failed = 1;

// The stem the separator is asked for in two-stem mode: what is left once
// bass, drums and voice are taken out.
constexpr std::string_view other_stem = "other";

// What every folder of a run shares.
struct Run {
    const PolyArgs& args;
    const Env& env;
    ml::ModelStore store;
    const ml::ModelSpec& spec;
    ml::Runtime runtime;
    // Nothing sets it: the command runs each folder to its end.
    std::atomic<bool> cancel{false};
};

// The audio to transcribe and what it is.
struct Source {
    audio::AudioData audio;
    std::string label;
};

// The song's "other" stem, separated in a folder of this run's own inside
// the user's private scratch folder, which goes again whatever happened.
std::expected<audio::AudioData, std::string>
separated_other(const fs::path& audio_path, const std::string& label, const fs::path& temp_base) {
    const auto song = audio::decode_file_channels(audio_path);
    if (!song) {
        return std::unexpected(fmt::format("cannot decode: {}", song.error().message()));
    }
    // The scratch folder is removed recursively, so it lives where no other
    // user can plant a link, and is named by `safe_name`, so that no label
    // ("..", an absolute path) can lead it out of there.
    const auto root = core::private_temp_dir(temp_base, "tavelark-poly");
    if (!root) {
        return std::unexpected(
            fmt::format("cannot separate: creating the scratch directory: {}", root.error()));
    }
    const auto own = core::unique_dir_in(*root, core::safe_name(label));
    if (!own) {
        return std::unexpected(
            fmt::format("cannot separate: creating the scratch directory: {}", own.error()));
    }
    // The separation empties and remakes its folder, so it works one level
    // down and the folder made for this run stays this run's alone.
    const auto separation = audio::separate(*song, *own / "separation", other_stem);
    std::expected<audio::AudioData, std::string> stem;
    if (!separation) {
        stem = std::unexpected(fmt::format("cannot separate: {}", separation.error().message()));
    } else if (auto decoded =
                   audio::decode_file(separation->dir / fmt::format("{}.wav", other_stem));
               !decoded) {
        stem = std::unexpected(fmt::format("cannot read the stem: {}", decoded.error().message()));
    } else {
        stem = std::move(*decoded);
    }
    std::error_code ignored;
    fs::remove_all(*own, ignored);
    return stem;
}

std::expected<Source, std::string> source_of(const Run& run, const fs::path& audio_path,
                                             const std::string& label) {
    if (run.args.mix) {
        auto mix = audio::decode_file(audio_path);
        if (!mix) {
            return std::unexpected(fmt::format("cannot decode: {}", mix.error().message()));
        }
        return Source{std::move(*mix), "mix"};
    }
    auto stem = separated_other(audio_path, label, temporary_folder(run.env));
    if (!stem) {
        return std::unexpected(std::move(stem.error()));
    }
    return Source{std::move(*stem), fmt::format("other stem ({})", audio::separator_model)};
}

// Times to the millisecond and amplitudes to 0.001, halves away from zero.
chart::PolyFile side_file(const tavelark::poly::Transcribed& heard, std::string source) {
    chart::PolyFile file;
    file.model = heard.model;
    file.model_sha256 = heard.model_sha256;
    file.source = std::move(source);
    file.notes.reserve(heard.notes.size());
    for (const tavelark::poly::PolyNote& note : heard.notes) {
        file.notes.push_back(chart::PolyNote{
            .start_s = std::round(note.start_s * 1000.0) / 1000.0,
            .end_s = std::round(note.end_s * 1000.0) / 1000.0,
            .midi = note.midi,
            .amplitude = std::round(note.amplitude * 1000.0F) / 1000.0F,
        });
    }
    return file;
}

// One folder: its skip or success line, or why it failed.
std::expected<std::string, std::string> one(Run& run, const fs::path& folder) {
    const std::string label = poly::file_name(folder);
    const auto audio_path = audio::levelling::audio_of(folder);
    if (!audio_path) {
        return std::unexpected(audio_path.error());
    }
    const fs::path side = chart::poly_path(*audio_path);
    const std::string side_name = poly::file_name(side);
    std::error_code ec;
    if (fs::is_regular_file(side, ec) && !run.args.force) {
        return fmt::format("{}: already has `{}`", label, side_name);
    }
    const std::int64_t started_ms = run.env.now_ms();

    auto source = source_of(run, *audio_path, label);
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    const auto heard = tavelark::poly::transcribe(
        run.runtime, run.store, run.spec, source->audio, [](std::uint64_t, std::uint64_t) {},
        run.cancel);
    if (!heard) {
        return std::unexpected(fmt::format("cannot transcribe: {}", heard.error().message()));
    }
    const chart::PolyFile file = side_file(*heard, source->label);
    if (const auto problem = chart::problem(file)) {
        return std::unexpected(fmt::format("the transcription is not sane: {}", *problem));
    }
    if (const auto saved = chart::save_poly(side, file); !saved) {
        return std::unexpected(saved.error().message());
    }
    const double elapsed_s =
        std::fmax(0.0, static_cast<double>(run.env.now_ms() - started_ms) / 1000.0);
    return fmt::format("{}: {} notes from the {} in {:.0f} s \u2192 `{}`{}", label,
                       file.notes.size(), source->label, elapsed_s, side_name,
                       poly::evidence_line(folder, file));
}

} // namespace

std::uint8_t run_poly(const PolyArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    const auto store = ml::ModelStore::default_location(env.data_dir);
    if (!store) {
        err << "no config directory on this platform; models cannot be stored\n";
        return cannot_start;
    }
    const ml::ModelSpec& spec = env.models.registry.basic_pitch;
    if (store->status(spec).kind != ml::ModelStatus::Kind::Installed) {
        err << fmt::format("`{}` is not installed \u2014 `tavelark-cli models install {}` ({:.1f} "
                           "MB, {})\n",
                           spec.name, spec.name, static_cast<double>(spec.size) / 1e6,
                           spec.license);
        return cannot_start;
    }
    if (!args.mix && !audio::available()) {
        err << fmt::format("{} is not installed \u2014 `pipx install {}`, or `--mix` to transcribe "
                           "the mix (bass, keys and voice will read as chord tones there)\n",
                           audio::separator_program, audio::separator_program);
        return cannot_start;
    }
    std::vector<fs::path> folders;
    if (args.all) {
        auto listed = core::song_folders(args.folder);
        if (!listed) {
            err << fmt::format("cannot list `{}`: {}\n", core::display(args.folder),
                               core::OsError::from_errno(listed.error().value()).message());
            return cannot_start;
        }
        folders = std::move(*listed);
    } else {
        folders.push_back(args.folder);
    }

    Run run{.args = args, .env = env, .store = *store, .spec = spec, .runtime = {}};
    std::size_t failures = 0;
    for (const fs::path& folder : folders) {
        const auto line = one(run, folder);
        if (line) {
            out << *line << '\n';
        } else {
            err << fmt::format("{}: {}\n", core::display(folder), line.error());
            ++failures;
        }
        out.flush();
    }
    if (folders.size() > 1) {
        out << fmt::format("{} folder(s), {} failed\n", folders.size(), failures);
    }
    return failures > 0 ? failed : 0;
}

} // namespace tavelark::cli
