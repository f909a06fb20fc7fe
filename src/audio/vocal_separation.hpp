#pragma once

// A song's vocals separated afresh: the song hashed, split by the separator
// in a scratch folder of its own, the stems kept beside the song with their
// manifest, and the kept vocal stem's pitch track turned into phrases.

#include "audio/singing.hpp"
#include "audio/stems.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavelark::audio {

/// What a fresh separation is told.
struct AfreshOptions {
    /// The song as the command names it; the scratch folder is named after
    /// it (`core::safe_name`).
    std::string label;
    /// The system's temporary folder, under which the user's private scratch
    /// folder lies.
    std::filesystem::path temp_base = "/tmp";
    /// The running process, for the names of its temporaries.
    std::int64_t pid = 0;
    /// How the vocal stem's pitch becomes phrases.
    SingingSettings settings{};
};

/// Separates the song at `audio_path` afresh and returns the vocal work
/// that comes of it. Never fails: a song that cannot be hashed gives a
/// failed state ("cannot read the audio file", not retryable) and writes
/// nothing; every later failure (the scratch folder, the separation, keeping
/// the stems) is recorded in the song's stem manifest as well as in the
/// returned state; a kept vocal stem that cannot be decoded is a retryable
/// failure; a stem in which no phrase is heard records `NoReliableVocals`.
/// The scratch folder is removed again whatever happened. Nothing to cancel
/// and nothing to report along the way: the separator runs as one child
/// process.
[[nodiscard]] VocalWork separate_afresh(const std::filesystem::path& audio_path,
                                        const AfreshOptions& options);

} // namespace tavelark::audio
