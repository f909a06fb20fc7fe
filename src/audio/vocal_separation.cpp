/*
 * Takes one song from its audio file to sung phrases: hash, separation in a scratch folder,
 * persisting the stems, decoding the vocal stem, then pitch tracking. Each stage needs the one
 * before, and a stage that fails returns at once with the reason in the work's state. The hash
 * taken at the start goes into each manifest created here.
 */
#include "audio/vocal_separation.hpp"

#include "audio/decode.hpp"
#include "audio/separate.hpp"
#include "core/sha256.hpp"

#include <fmt/format.h>

#include <utility>

namespace tavelark::audio {

namespace fs = std::filesystem;
using Tag = StemState::Tag;

VocalWork separate_afresh(const fs::path& audio_path, const AfreshOptions& options) {
    VocalWork work;
    const auto hash = core::sha256_file(audio_path, audio_file_size_limit);
    if (!hash || hash->empty()) {
        work.separator = audio::plain_separator_text();
        work.state = StemState::failed("cannot read the audio file", false);
        return work;
    }
    work.audio_sha256 = *hash;
    work.separator = audio::plain_separator_text();
    // For failures before a manifest has been persisted. The write's result is ignored, so the
    // caller gets the state even when the manifest cannot be saved.
    const auto record = [&](const StemState& state) {
        (void)audio::write_manifest(
            audio_path, StemManifest::create(*hash, audio::plain_separator_text(), state));
        work.state = state;
    };

    auto scratch = SeparationScratch::create(options.temp_base, "tavelark-vocals", options.label);
    if (!scratch) {
        record(StemState::failed(fmt::format("creating the scratch directory: {}", scratch.error()),
                                 true));
        return work;
    }
    auto separation = audio::separate_song(audio_path, scratch->separation_dir(), options.pid);
    if (!separation) {
        scratch->remove();
        record(separation.error());
        return work;
    }
    // Runs before the scratch folder is removed, because the separation was made there.
    auto manifest = audio::persist(audio_path, *hash, *separation, options.pid);
    scratch->remove();
    if (!manifest) {
        record(StemState::failed(manifest.error().message(), manifest.error().retryable));
        return work;
    }
    // From here the persisted manifest names the separator, replacing the plain text set at the
    // start.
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
        // The new manifest is created without being given the stems, so they are copied over;
        // otherwise the rewrite would lose its record of them.
        unclear.stems = manifest->stems;
        (void)audio::write_manifest(audio_path, unclear);
        work.state = unclear.state;
        return work;
    }
    work.state = StemState{};
    return work;
}

} // namespace tavelark::audio
