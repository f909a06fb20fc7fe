#include "audio/stems.hpp"

#include "audio/decode.hpp"
#include "audio/loudness.hpp"
#include "audio/wav.hpp"
#include "core/sha256.hpp"
#include "core/version.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <numbers>

namespace tavelark::audio {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The 64-character hash has the length of a hex SHA-256, and the state is a retryable failure.
// Several tests compare against a fresh call, so the result must be the same each time.
StemManifest failed_manifest() {
    return StemManifest::create(std::string(64, 'a'), "demucs htdemucs",
                                StemState::failed("cannot decode the song: x", true));
}

TEST(StemManifest, WritesItsKeysInOrderAndLeavesOutEmptyStems) {
    // The text is compared byte for byte, so key order, two-space indent and the lack of a final
    // newline are all part of the format. A failed state adds `reason` and `retryable`, and with
    // no stems there is no `stems` key.
    EXPECT_EQ(manifest_json(failed_manifest()), "{\n"
                                                "  \"schema\": \"tavelark.stems/1\",\n"
                                                "  \"pipeline_version\": 1,\n"
                                                "  \"audio_sha256\": \"" +
                                                    std::string(64, 'a') +
                                                    "\",\n"
                                                    "  \"separator\": \"demucs htdemucs\",\n"
                                                    "  \"state\": \"failed\",\n"
                                                    "  \"reason\": \"cannot decode the song: x\",\n"
                                                    "  \"retryable\": true\n"
                                                    "}");
    auto ready = StemManifest::create("h", "demucs htdemucs (cpu)", StemState{});
    // The byte count fits the other fields: 1.5 s at 44100 Hz is 66150 frames, times 2 channels of
    // 2 bytes is 264600, plus a 44-byte WAV header gives 264644.
    ready.stems = {{StemKind::Vocals, "vocals.wav", 44100, 2, 1.5, 264644},
                   {StemKind::Instrumental, "instrumental.wav", 44100, 2, 1.5, 264644}};
    EXPECT_EQ(manifest_json(ready), "{\n"
                                    "  \"schema\": \"tavelark.stems/1\",\n"
                                    "  \"pipeline_version\": 1,\n"
                                    "  \"audio_sha256\": \"h\",\n"
                                    "  \"separator\": \"demucs htdemucs (cpu)\",\n"
                                    "  \"state\": \"ready\",\n"
                                    "  \"stems\": [\n"
                                    "    {\n"
                                    "      \"kind\": \"vocals\",\n"
                                    "      \"file\": \"vocals.wav\",\n"
                                    "      \"sample_rate\": 44100,\n"
                                    "      \"channels\": 2,\n"
                                    "      \"duration_s\": 1.5,\n"
                                    "      \"bytes\": 264644\n"
                                    "    },\n"
                                    "    {\n"
                                    "      \"kind\": \"instrumental\",\n"
                                    "      \"file\": \"instrumental.wav\",\n"
                                    "      \"sample_rate\": 44100,\n"
                                    "      \"channels\": 2,\n"
                                    "      \"duration_s\": 1.5,\n"
                                    "      \"bytes\": 264644\n"
                                    "    }\n"
                                    "  ]\n"
                                    "}");
    // Reading back what was written must give an equal manifest, for a state with stems and for
    // one with a reason. A field that is printed but not parsed would show up here.
    EXPECT_EQ(parse_manifest(manifest_json(ready)), ready);
    EXPECT_EQ(parse_manifest(manifest_json(failed_manifest())), failed_manifest());
    const auto empty_ready = StemManifest::create("h", "s", StemState{});
    // The search includes the closing quote and colon because the schema value `tavelark.stems/1`
    // also contains the word `stems`. A missing key must then parse back as an empty list, which
    // the next line checks.
    EXPECT_EQ(manifest_json(empty_ready).find("stems\":"), std::string::npos);
    EXPECT_EQ(parse_manifest(manifest_json(empty_ready)), empty_ready);
}

TEST(StemManifest, ReadsOnlyItsOwnFormat) {
    // An object left open on purpose: each case adds its own schema and state and closes the
    // brace. The pipeline version is 2 so that the first case can show that reading a manifest and
    // accepting it as current are separate questions.
    const std::string head = R"({"pipeline_version": 2, "audio_sha256": "h", "separator": "s", )";
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    // Unknown keys and other pipeline versions are tolerated, while a wrong schema tag, an unknown
    // state or kind, a lacking field, a repeated key or text after the object rejects the whole
    // manifest. One bad stem is enough: it is not dropped from the list while the rest is kept.
    const Case cases[] = {
        {"another pipeline version reads",
         head + R"("schema": "tavelark.stems/1", "state": "instrumental"})", true},
        {"unknown keys ignored",
         head + R"("schema": "tavelark.stems/1", "state": "ready", "x": [1]})", true},
        {"every state tag", head + R"("schema": "tavelark.stems/1", "state": "needs_separator"})",
         true},
        {"another tag", head + R"("schema": "tavelark.stems/2", "state": "ready"})", false},
        {"missing schema", head + R"("state": "ready"})", false},
        {"unknown state", head + R"("schema": "tavelark.stems/1", "state": "done"})", false},
        {"failed without retryable",
         head + R"("schema": "tavelark.stems/1", "state": "failed", "reason": "r"})", false},
        {"duplicate key",
         head + R"("schema": "tavelark.stems/1", "state": "ready", "state": "ready"})", false},
        {"trailing text", head + R"("schema": "tavelark.stems/1", "state": "ready"} x)", false},
        {"stem lacking bytes",
         head +
             R"("schema": "tavelark.stems/1", "state": "ready", "stems": [{"kind": "vocals", "file": "v.wav", "sample_rate": 1, "channels": 1, "duration_s": 1}]})",
         false},
        {"stem of unknown kind",
         head +
             R"("schema": "tavelark.stems/1", "state": "ready", "stems": [{"kind": "drums", "file": "v.wav", "sample_rate": 1, "channels": 1, "duration_s": 1, "bytes": 1}]})",
         false},
        {"not an object", "[]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_manifest(c.text).has_value(), c.reads);
    }
    // Uses the first case, so that entry must stay first and keep version 2 and hash `h`.
    const auto v2 = parse_manifest(cases[0].text);
    ASSERT_TRUE(v2);
    EXPECT_FALSE(v2->is_current_for("h"));
    // Only the version changes in this copy, which proves that the version alone made the manifest
    // stale. The hash must match too, and exactly: `H` does not pass for `h`.
    auto v1 = *v2;
    v1.pipeline_version = 1;
    EXPECT_TRUE(v1.is_current_for("h"));
    EXPECT_FALSE(v1.is_current_for("H"));
}

TEST(StemManifest, LivesBesideTheSongAndReplacesWhole) {
    TempDir dir;
    // Only the last extension is replaced, so `take.2.wav` gives `take.2.stems.json` and keeps its
    // `.2`. A name without an extension just gains the suffix.
    EXPECT_EQ(stems_manifest_path(dir / "a" / "song.m4a"), dir / "a" / "song.stems.json");
    EXPECT_EQ(stems_dir(dir / "a" / "song.m4a"), dir / "a" / "song.stems");
    EXPECT_EQ(stems_manifest_path(dir / "take.2.wav"), dir / "take.2.stems.json");
    EXPECT_EQ(stems_manifest_path(dir / "plain"), dir / "plain.stems.json");

    // The folder `new` does not exist yet. Reading there must give nothing, and writing must
    // create the folder first.
    const fs::path song = dir / "new" / "song.wav";
    EXPECT_FALSE(read_manifest(song));
    ASSERT_TRUE(write_manifest(song, failed_manifest()));
    EXPECT_EQ(read_manifest(song), failed_manifest());
    // The manifest is written under a `.part` name and then renamed, so a reader sees either the
    // old file or the whole new one. After a success no `.part` may remain.
    EXPECT_FALSE(fs::exists(dir / "new" / "song.stems.json.part"));

    // A rename onto a folder fails: the temporary file goes too.
    fs::create_directories(dir / "blocked.stems.json");
    // With a file inside, the folder could not be cleared away as an empty one either, so the
    // write has to fail.
    test::write_file(dir / "blocked.stems.json" / "x", "x");
    EXPECT_FALSE(write_manifest(dir / "blocked.wav", failed_manifest()));
    EXPECT_FALSE(fs::exists(dir / "blocked.stems.json.part"));
}

TEST(StemManifest, LocatesKeptStemsOnlyInsideTheStemsFolder) {
    TempDir dir;
    const fs::path song = dir / "song.wav";
    auto m = StemManifest::create("h", "s", StemState{});
    // A manifest that lists no stems has nothing to miss, so its files count as present. Asking
    // for the path of a given kind still yields nothing.
    EXPECT_TRUE(m.files_present(song));
    EXPECT_FALSE(m.stem_path(song, StemKind::Vocals));
    struct Case {
        std::string file;
        bool located;
    };
    // The file name comes from a JSON file that could hold anything, so just a bare name is
    // accepted. Even `sub/v.wav`, which would stay inside the folder, is refused, as is `v.wav/`,
    // whose last path component is empty.
    const Case cases[] = {{"vocals.wav", true}, {"../song.wav", false}, {"..", false},
                          {".", false},         {"sub/v.wav", false},   {"/etc/passwd", false},
                          {"", false},          {"v.wav/", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        m.stems = {{StemKind::Vocals, c.file, 1, 1, 1.0, 1}};
        // Nothing has been written to the stems folder at this point, so a path is given from the
        // name alone; whether the file exists is for files_present to tell.
        const auto path = m.stem_path(song, StemKind::Vocals);
        EXPECT_EQ(path.has_value(), c.located);
        if (path) {
            EXPECT_EQ(*path, dir / "song.stems" / c.file);
        }
    }
    // With two entries of one kind the first one is used. That holds for files_present as well: it
    // turns true once `a.wav` exists, although `b.wav` is never written.
    m.stems = {{StemKind::Vocals, "a.wav", 1, 1, 1.0, 1},
               {StemKind::Vocals, "b.wav", 1, 1, 1.0, 1}};
    EXPECT_EQ(m.stem_path(song, StemKind::Vocals), dir / "song.stems" / "a.wav");
    EXPECT_FALSE(m.files_present(song));
    test::write_file(dir / "song.stems" / "a.wav", "x");
    EXPECT_TRUE(m.files_present(song));
    m.stems.push_back({StemKind::Instrumental, "../song.wav", 1, 1, 1.0, 1});
    // The song is really created, so the entry `../song.wav` points at an existing file. The false
    // result below therefore comes from the refused name and not from a missing file.
    test::write_file(song, "x");
    EXPECT_FALSE(m.files_present(song));
}

// Samples are interleaved, left then right, so the vector holds twice `frames` values. Each
// channel is constant, which makes sums easy to predict.
Channels stereo(std::uint32_t rate, std::size_t frames, float left, float right) {
    Channels c;
    c.channels = 2;
    c.sample_rate = rate;
    for (std::size_t i = 0; i < frames; ++i) {
        c.samples.push_back(left);
        c.samples.push_back(right);
    }
    return c;
}

TEST(SumSources, AddsTheAccompanimentStems) {
    TempDir dir;
    ASSERT_TRUE(write_wav16(dir / "drums.wav", stereo(44100, 100, 0.5F, -0.25F), ::getpid()));
    ASSERT_TRUE(write_wav16(dir / "bass.wav", stereo(44100, 100, 0.4F, -0.25F), ::getpid()));
    // This stem is shorter than the other two, and the sum is cut to the shortest: 60 frames of 2
    // channels are the 120 samples expected below.
    ASSERT_TRUE(write_wav16(dir / "other.wav", stereo(44100, 60, 0.3F, 0.0F), ::getpid()));
    const auto sum = sum_sources(dir.path());
    ASSERT_TRUE(sum) << sum.error();
    EXPECT_EQ(sum->channels, 2u);
    EXPECT_EQ(sum->samples.size(), 120u);
    EXPECT_EQ(sum->samples[0], 1.0F); // 1.2 clamped
    // The right channel adds -0.25, -0.25 and 0. The tolerance leaves room for 16-bit rounding,
    // whose step is about 0.00003.
    EXPECT_NEAR(sum->samples[1], -0.5F, 1e-4F);

    // Replaces `bass` with one at another rate. Summing does not resample: the stem that disagrees
    // is named, with its format set against that of `drums`.
    ASSERT_TRUE(write_wav16(dir / "bass.wav", stereo(48000, 100, 0.4F, 0.0F), ::getpid()));
    EXPECT_EQ(sum_sources(dir.path()).error(), "`bass` is 48000 Hz / 2 ch against 44100 Hz / 2 ch");
    // `bass` and `other` still disagree in rate, yet the error must be about the missing `drums`,
    // since it is the first problem met.
    fs::remove(dir / "drums.wav");
    const auto missing = sum_sources(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("reading `drums`: cannot open `")) << missing.error();
}

TEST(StemFile, DescribesAWrittenStem) {
    TempDir dir;
    // 33075 frames at 22050 Hz last 1.5 s. At 4 bytes a frame plus the 44-byte header, that gives
    // the size expected below.
    auto signal = stereo(22050, 33075, 0.1F, 0.1F);
    ASSERT_TRUE(write_wav16(dir / "x.wav", signal, ::getpid()));
    // The recorded name comes from the kind and not from the path `x.wav`, while the byte count is
    // that of the file on disk.
    const auto entry = stem_file(StemKind::Instrumental, signal, dir / "x.wav");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (StemFile{StemKind::Instrumental, "instrumental.wav", 22050, 2, 1.5,
                                44 + 33075 * 4}));
    EXPECT_EQ(stem_file(StemKind::Other, signal, dir / "x.wav")->file, "vocals.wav");
    // A file that is not there gives no entry, although the signal in memory could still supply
    // the rate and duration.
    EXPECT_FALSE(stem_file(StemKind::Vocals, signal, dir / "gone.wav"));
}

TEST(VocalPresence, NeedsOnePercentOfWindowsAboveTheGate) {
    std::vector<float> quiet(44100, 0.001F); // -60 dBFS
    EXPECT_TRUE(is_practically_silent(quiet, 44100));
    // No samples at all count as silence rather than as an error or a division by zero.
    EXPECT_TRUE(is_practically_silent({}, 44100));
    std::vector<float> one_window = quiet; // 1 of 20 windows loud
    // A window is 50 ms, or 2205 samples at 44100 Hz. One loud window in 20 is 5 %, above the one
    // percent needed for a voice to be present.
    for (std::size_t i = 0; i < 2205; ++i) {
        one_window[i] = 0.1F;
    }
    EXPECT_FALSE(is_practically_silent(one_window, 44100));
    // Six seconds make 120 windows, so the same loud stretch is now 0.83 % of them and falls below
    // one percent. The share decides, not the absolute length of the sound.
    std::vector<float> long_quiet(44100 * 6, 0.0F); // 1 of 120 windows loud
    std::copy_n(one_window.begin(), 2205, long_quiet.begin());
    EXPECT_TRUE(is_practically_silent(long_quiet, 44100));
}

// A stereo song: a sung 220 Hz tone on the left, a low hum on the right.
Channels duet_song() {
    Channels c;
    c.channels = 2;
    c.sample_rate = 44100;
    // 66150 frames, which is 1.5 s.
    for (int i = 0; i < 44100 * 3 / 2; ++i) {
        const double t = i / 44100.0;
        // One unbroken second of tone with silence on both sides, so that the analysis finds a
        // single phrase with a single note.
        const bool singing = t > 0.2 && t < 1.2;
        c.samples.push_back(
            singing ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t)) : 0.0F);
        c.samples.push_back(static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 55 * t)));
    }
    return c;
}

TEST(StemSeparation, KeepsTheStemsOfASungSong) {
    TempDir dir;
    test::ScopedEnv path("PATH", test::path_with_standin());
    test::ScopedEnv on("STANDIN_DEMUCS", std::nullopt);
    const fs::path song = dir / "song.wav";
    ASSERT_TRUE(write_wav16(song, duet_song(), ::getpid()));
    const auto separation = separate_song(song, dir / "scratch", ::getpid());
    ASSERT_TRUE(separation);
    EXPECT_EQ(separation->device, "cpu");
    // `hash` is deliberately not the song's real digest; the check further down relies on the
    // mismatch.
    const auto manifest = persist(song, "hash", *separation, ::getpid());
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->state.tag, StemState::Tag::Ready);
    EXPECT_EQ(manifest->separator, "demucs htdemucs (cpu)");
    ASSERT_EQ(manifest->stems.size(), 2u);
    EXPECT_EQ(manifest->stems[0].kind, StemKind::Vocals);
    EXPECT_EQ(manifest->stems[1].kind, StemKind::Instrumental);
    EXPECT_EQ(manifest->stems[0].sample_rate, 44100u);
    EXPECT_EQ(manifest->stems[0].bytes, fs::file_size(dir / "song.stems" / "vocals.wav"));
    // What persist returns must be the same as what it left on disk.
    EXPECT_EQ(read_manifest(song), manifest);
    EXPECT_TRUE(manifest->files_present(song));
    // A loudness report is kept beside the instrumental stem, and it names the program and version
    // that measured it.
    const auto loudness = read_report(dir / "song.stems" / "instrumental.wav");
    ASSERT_TRUE(loudness);
    EXPECT_EQ(loudness->measured_by, fmt::format("tavelark-stems {}", core::version));

    // The kept vocal stem is read again while the manifest matches the audio.
    const SingingSettings settings;
    EXPECT_FALSE(analyze_existing_stems(song, settings)); // recorded for "hash"
    const auto hash = core::sha256_file(song, audio::audio_file_size_limit);
    ASSERT_TRUE(hash);
    // The same separation is persisted a second time, so the first call must neither use up the
    // scratch stems nor trip over the stems folder it made.
    ASSERT_TRUE(persist(song, *hash, *separation, ::getpid()));
    const auto work = analyze_existing_stems(song, settings);
    ASSERT_TRUE(work);
    EXPECT_EQ(work->state.tag, StemState::Tag::Ready);
    EXPECT_EQ(work->audio_sha256, *hash);
    ASSERT_EQ(work->phrases.size(), 1u);
    ASSERT_EQ(work->phrases[0].notes.size(), 1u);
    // MIDI pitch is 69 + 12 * log2(f / 440), so the 220 Hz tone is one octave below A4: 69 - 12 =
    // 57.
    EXPECT_NEAR(*work->phrases[0].notes[0].target_midi, 57.0F, 0.1F);
    // The manifest still matches the audio, but without the vocal file there is nothing to
    // analyze.
    fs::remove(dir / "song.stems" / "vocals.wav");
    EXPECT_FALSE(analyze_existing_stems(song, settings));
}

// Stems that cannot be kept name the file; a song folder on a read-only
// file system stays so, so that failure is not worth another run. The
// folder is made read-only by a bind mount in a child's own mount
// namespace, where the system allows one.
TEST(StemSeparation, AReadOnlySongFolderIsNoRetryableFailure) {
    TempDir dir;
    test::ScopedEnv path("PATH", test::path_with_standin());
    test::ScopedEnv on("STANDIN_DEMUCS", std::nullopt);
    // The song gets a subfolder of its own, so that it alone can be made read-only while the
    // scratch folder beside it stays writable.
    const fs::path folder = dir / "song";
    const fs::path song = folder / "song.wav";
    fs::create_directories(folder);
    ASSERT_TRUE(write_wav16(song, duet_song(), ::getpid()));
    const auto separation = separate_song(song, dir / "scratch", ::getpid());
    ASSERT_TRUE(separation);

    // Where the folder is writable, a plain file in the way of the stems
    // folder is a failure worth retrying once it is moved.
    test::write_file(folder / "song.stems", "in the way");
    const auto blocked = persist(song, "hash", *separation, ::getpid());
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().message().starts_with("cannot keep the stems: cannot create `" +
                                                      (folder / "song.stems").string() + "`: "))
        << blocked.error().message();
    // The message closes with the system's error number in parentheses, as in the full text
    // expected from the child below.
    EXPECT_TRUE(blocked.error().message().ends_with(")")) << blocked.error().message();
    EXPECT_TRUE(blocked.error().retryable);
    // The file must be gone before the fork, or the child could fail because of it and not because
    // of the read-only mount.
    fs::remove(folder / "song.stems");

    // An exit status apart from 0, 1 and 2, which the child uses for its verdicts, so that a
    // system without the needed rights is told from a failed test.
    constexpr int unsupported = 77;
    const pid_t pid = ::fork();
    // The child leaves only through _exit, so that neither gtest's teardown nor the destructors of
    // the objects copied by the fork run twice. A mount namespace alone needs privileges, hence
    // the second try together with a user namespace. The folder is first bound onto itself and
    // then remounted, because a bind mount takes its read-only flag only from a remount.
    if (pid == 0) {
        // Private propagation first, so the mount never reaches the host.
        if ((::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                0) {
            ::_exit(unsupported);
        }
        const auto kept = persist(song, "hash", *separation, ::getpid());
        const std::string want = "cannot keep the stems: cannot create `" +
                                 (folder / "song.stems").string() +
                                 "`: Read-only file system (os error 30)";
        if (kept) {
            ::_exit(1);
        }
        // Assertions made in the child would not reach the parent's result, so the message goes to
        // stderr and the verdict into the exit status: 1 if the stems were kept, 2 if the message
        // or the retry flag is wrong.
        std::fprintf(stderr, "%s, retryable %d\n", kept.error().message().c_str(),
                     kept.error().retryable ? 1 : 0);
        ::_exit(kept.error().message() == want && !kept.error().retryable ? 0 : 2);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status means something only after a normal exit; a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == unsupported) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StemSeparation, RecordsWhyNot) {
    TempDir dir;
    test::ScopedEnv path("PATH", test::path_with_standin());
    const fs::path song = dir / "song.wav";
    ASSERT_TRUE(write_wav16(song, duet_song(), ::getpid()));
    {
        // Separation itself succeeds here. It is persist that finds the vocals silent and records
        // the song as instrumental, with no stems listed and no folder made.
        test::ScopedEnv on("STANDIN_DEMUCS", "silent-vocals");
        const auto separation = separate_song(song, dir / "scratch", ::getpid());
        ASSERT_TRUE(separation);
        const auto manifest = persist(song, "hash", *separation, ::getpid());
        ASSERT_TRUE(manifest);
        EXPECT_EQ(manifest->state.tag, StemState::Tag::Instrumental);
        EXPECT_TRUE(manifest->stems.empty());
        EXPECT_FALSE(fs::exists(dir / "song.stems"));
    }
    {
        // The message lists both devices tried, and the failure is retryable because it lies with
        // the run and not with the song.
        test::ScopedEnv on("STANDIN_DEMUCS", "exit1");
        EXPECT_EQ(separate_song(song, dir / "scratch", ::getpid()).error(),
                  StemState::failed("demucs could not separate the song (tried mps, cpu)", true));
    }
    {
        // The start looks like a WAVE file but the rest is junk. The same bytes would fail again,
        // so this is not retryable.
        test::write_file(dir / "broken.wav", "RIFF....WAVEjunk");
        const auto got = separate_song(dir / "broken.wav", dir / "scratch", ::getpid());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().tag, StemState::Tag::Failed);
        EXPECT_FALSE(got.error().retryable);
        EXPECT_TRUE(got.error().reason.starts_with("cannot decode the song: "))
            << got.error().reason;
    }
    {
        // Over the 20-minute cap (a small file at 1 kHz): settled, and the
        // limit is written as a whole number of minutes.
        Channels long_song;
        long_song.channels = 1;
        long_song.sample_rate = 1000;
        // 1201 s at 1000 Hz is one second over the limit of 20 * 60 = 1200 s, at about 2.4 MB of
        // 16-bit mono.
        long_song.samples.assign(1000 * 1201, 0.1F);
        ASSERT_TRUE(write_wav16(dir / "long.wav", long_song, ::getpid()));
        EXPECT_EQ(separate_song(dir / "long.wav", dir / "scratch", ::getpid()).error(),
                  StemState::failed("the song is longer than the 20 minute analysis limit", false));
    }
    {
        // PATH names a folder that was never created, so no separator can be found. That is a
        // state of its own and not a failure.
        test::ScopedEnv empty("PATH", (dir / "nothing").string());
        EXPECT_EQ(separate_song(song, dir / "scratch", ::getpid()).error().tag,
                  StemState::Tag::NeedsSeparator);
    }
    {
        // The tool exits with success but leaves out one stem, so its exit status alone is not
        // believed. The scratch folder is the one used by the runs above, so an `other` stem of
        // theirs must not be taken for this run's.
        test::ScopedEnv on("STANDIN_DEMUCS", "missing=other");
        const auto separation = separate_song(song, dir / "scratch", ::getpid());
        ASSERT_FALSE(separation);
        EXPECT_EQ(separation.error().reason, "demucs reported success but `other` is missing");
    }
}

} // namespace
} // namespace tavelark::audio
