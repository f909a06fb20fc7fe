#include "audio/vocal_separation.hpp"

#include "core/scratch.hpp"
#include "core/sha256.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

namespace tavelark::audio {

namespace fs = std::filesystem;
using Tag = StemState::Tag;

VocalWork separate_afresh(const fs::path& audio_path, const AfreshOptions& options) {
    VocalWork work;
    const auto hash = core::sha256_file(audio_path);
    if (!hash || hash->empty()) {
        work.separator = audio::plain_separator_text();
        work.state = StemState::failed("cannot read the audio file", false);
        return work;
    }
    work.audio_sha256 = *hash;
    work.separator = audio::plain_separator_text();
    const auto record = [&](const StemState& state) {
        (void)audio::write_manifest(
            audio_path, StemManifest::create(*hash, audio::plain_separator_text(), state));
        work.state = state;
    };

    // The scratch folder is removed recursively after each song, so it lives
    // in a folder no other user can plant links in.
    const auto root = core::private_temp_dir(options.temp_base, "tavelark-vocals");
    if (!root) {
        record(StemState::failed(fmt::format("creating the scratch directory: {}", root.error()),
                                 true));
        return work;
    }
    // Each run separates in a folder of its own: songs in folders of the
    // same name (or of names that differ only in what `safe_name` drops)
    // would otherwise share one and take each other's stems.
    const auto own = core::unique_dir_in(*root, core::safe_name(options.label));
    if (!own) {
        record(StemState::failed(fmt::format("creating the scratch directory: {}", own.error()),
                                 true));
        return work;
    }
    // The separation empties and remakes its folder, so it works one level
    // down and the folder made for this run stays this run's alone.
    const fs::path scratch = *own / "separation";
    const auto remove_scratch = [&] {
        std::error_code ignored;
        fs::remove_all(*own, ignored);
    };

    auto separation = audio::separate_song(audio_path, scratch);
    if (!separation) {
        remove_scratch();
        record(separation.error());
        return work;
    }
    auto manifest = audio::persist(audio_path, *hash, *separation);
    remove_scratch();
    if (!manifest) {
        record(StemState::failed(manifest.error().message(), manifest.error().retryable));
        return work;
    }
    work.separator = manifest->separator;
    if (manifest->state.tag != Tag::Ready) {
        work.state = manifest->state;
        return work;
    }
    const auto stem = audio::decode_stem_at(*manifest, audio_path, audio::StemKind::Vocals);
    if (!stem) {
        work.state = StemState::failed("the kept vocal stem cannot be decoded", true);
        return work;
    }
    const SingingSettings& settings = options.settings;
    work.phrases =
        audio::notes_from_frames(audio::track_pitch(stem->first, stem->second, settings), settings);
    if (work.phrases.empty()) {
        auto unclear = StemManifest::create(
            *hash, manifest->separator,
            StemState{.tag = Tag::NoReliableVocals, .reason = {}, .retryable = false});
        unclear.stems = manifest->stems;
        (void)audio::write_manifest(audio_path, unclear);
        work.state = unclear.state;
        return work;
    }
    work.state = StemState{};
    return work;
}

} // namespace tavelark::audio
