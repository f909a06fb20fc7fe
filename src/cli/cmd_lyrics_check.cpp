/*
 * Turns a song and its word timings into a mono WAV track with a click on every word, then prints
 * the word sheet. The timing text is read and parsed before the song is decoded, so a bad timing
 * file costs no decoding. The finished track stays in memory until the output path has passed its
 * check, and standard output gets nothing before the file is written. Each failure prints one line
 * on standard error and ends the run.
 */
#include "audio/decode.hpp"
#include "audio/wav.hpp"
#include "chart/lyrics.hpp"
#include "cli/commands.hpp"
#include "core/data_stores.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "lyrics/check.hpp"
#include "lyrics/words.hpp"

#include <fmt/format.h>

#include <ostream>

namespace tavelark::cli {

std::uint8_t run_lyrics_check(const LyricsCheckArgs& args, const Env& env) {
    std::ostream& out = env.out;
    std::ostream& err = env.err;
    // Without `words`, the timings are looked for beside the song: `a/song.mp3` gives
    // `a/song.words.json`. Only the last extension is replaced, so `song.live.mp3` gives
    // `song.live.words.json`.
    const Path words_path =
        args.words ? *args.words : Path(args.audio).replace_extension("words.json");
    const auto text = chart::read_lyrics_text(words_path, lyrics::timing_size_limit);
    if (!text) {
        err << fmt::format("cannot read `{}`: {}\n", core::Outside{words_path},
                           core::Outside{text.error().message()});
        return 2;
    }
    const auto alignment = lyrics::Alignment::from_json(*text);
    if (!alignment) {
        err << fmt::format("`{}` is not an alignment: {}\n", core::Outside{words_path},
                           core::Outside{alignment.error().message()});
        return 2;
    }
    const auto song = audio::decode_file(args.audio);
    if (!song) {
        err << core::Outside{song.error().message()} << '\n';
        return 2;
    }
    audio::AudioData track = lyrics::check_track(*song, *alignment);

    const Output target =
        args.out ? *args.out : Output(Path(args.audio).replace_extension("check.wav"));
    // The track is written straight over whatever is there: never over the
    // files it was made from.
    const auto checked = target.check(
        {.stores = core::DataStores::of(env.data_dir),
         .files = {{.path = args.audio, .what = "the song being checked"},
                   {.path = words_path, .what = "the word-timing file being checked"}}});
    if (!checked) {
        err << core::Outside{checked.error().message()} << '\n';
        // A refusal that concerns a games file gives 2, as unusable input does; every other
        // refusal gives 1, as a failed write does.
        return checked.error().is_games_file() ? 2 : 1;
    }
    const core::Outside shown{checked->path()};
    // The default name lies in the song's folder: never written through a
    // link planted there. A path the user gave is theirs to point anywhere.
    if (const auto written = checked->replace(
            audio::as_text(audio::wav_bytes16(track.samples, 1, track.sample_rate)), env.pid,
            args.out ? core::Links::Follow : core::Links::Refuse);
        !written) {
        err << fmt::format("cannot write `{}`: {}\n", shown,
                           core::Outside{written.error().message()});
        return 1;
    }
    // Printed only now, so that a run that fails leaves standard output empty.
    out << lyrics::word_sheet(*alignment);
    out << fmt::format("wrote {} \u2014 a click on every word\n", shown);
    return 0;
}

} // namespace tavelark::cli
