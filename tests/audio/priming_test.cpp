/*
 * Builds MP4 boxes byte by byte and checks how the encoder delay, in samples with its timescale,
 * is read from them. The helpers nest like the format: header and edit list boxes go into a track,
 * tracks and the gapless entry into a movie box, and that into a file on disk. The tests go from
 * the movie box's contents to the text of the gapless entry, then to the box walker, and end with
 * whole files. A result of {0, 0} means that nothing usable was found, which also covers damaged
 * or missing files.
 */
#include "audio/priming.hpp"

#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tavelark::test {
namespace {

using audio::container_priming;
using audio::Priming;
using audio::priming_in_moov;

std::string be32(std::uint32_t v) {
    std::string out(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        // The highest byte comes first: the shift goes 24, 16, 8, 0, so 0x840 becomes 00 00 08 40.
        out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    }
    return out;
}
std::string be64(std::uint64_t v) {
    // The high half goes first, and the second cast keeps only the low 32 bits.
    return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}
// Serves as the version and flags word of a box, as padding and as a size of 0. It is built with a
// count because a literal of zero bytes would convert to an empty string.
const std::string zero4(4, '\0');

// The version decides where the timescale lies. Version 1 stores the two times before it in 64
// bits, so it starts at byte 20 of the payload instead of byte 12.
std::string mdhd(std::uint32_t timescale, int version = 0) {
    if (version == 1) {
        std::string payload(4, '\0');
        payload[0] = '\x01';
        return mp4_box("mdhd", payload + be64(0) + be64(0) + be32(timescale) + be64(0) + zero4);
    }
    return mp4_box("mdhd", zero4 + be32(0) + be32(0) + be32(timescale) + be32(0) + zero4);
}

std::string tkhd(std::uint32_t id) {
    // The track id follows the version word and two 32-bit times, at byte 12. The 68 zero bytes
    // fill the remaining fields up to the 84 bytes of a version 0 track header.
    return mp4_box("tkhd", zero4 + be32(0) + be32(0) + be32(id) + std::string(68, '\0'));
}

/// An edit list of (media time) entries; version 1 uses 64-bit fields.
std::string elst(std::vector<std::int64_t> media_times, int version = 0) {
    // The version takes the first byte and the flags the next three, followed by the number of
    // entries.
    std::string payload = std::string(1, static_cast<char>(version)) + std::string(3, '\0') +
                          be32(static_cast<std::uint32_t>(media_times.size()));
    for (std::int64_t t : media_times) {
        if (version == 1) {
            // Each entry is a duration, a media time and a rate, where 0x10000 is 1.0 in 16.16
            // fixed point. The cast turns -1, the mark of an empty edit, into all one bits.
            payload += be64(1000) + be64(static_cast<std::uint64_t>(t)) + be32(0x10000);
        } else {
            payload += be32(1000) + be32(static_cast<std::uint32_t>(t)) + be32(0x10000);
        }
    }
    return mp4_box("elst", payload);
}

// An empty edit_list leaves out the edit box altogether, while an empty media_header still writes
// a media box with nothing in it. The cases use both to make tracks that lack a part.
std::string trak(std::uint32_t id, const std::string& media_header, const std::string& edit_list) {
    std::string payload = tkhd(id);
    if (!edit_list.empty()) {
        payload += mp4_box("edts", edit_list);
    }
    return mp4_box("trak", payload + mp4_box("mdia", media_header));
}

// Only a view: the string must outlive it. A temporary is enough within a single call, because it
// lives to the end of the full expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The second field is the delay in hexadecimal: 0x840 is 2112.
const std::string smpb_2112 = " 00000000 00000840 000001CA 00000000000B6F26";

TEST(PrimingInMoov, ReadsTheStatementsInOrderOfPreference) {
    // The second field is 0x100001, one above the largest delay that is accepted.
    const std::string too_big = " 00000000 00100001 00000000 0000000000000001";
    struct Case {
        std::string name;
        std::string moov;
        Priming want;
    };
    // Each result pairs a sample count with the timescale it is counted in. {0, 44100} and {0, 0}
    // differ: the first is a delay of 0 that a track states, the second means no statement. The
    // gapless entry wins over an edit list of 1024, and without a usable track it still gives its
    // 2112, with a timescale of 0.
    const std::vector<Case> cases{
        {"gapless entry with the first track's timescale",
         trak(1, mdhd(44100), elst({1024})) + smpb_udta(smpb_2112),
         {2112, 44100}},
        {"gapless entry before the tracks",
         smpb_udta(smpb_2112) + trak(1, mdhd(48000), ""),
         {2112, 48000}},
        {"gapless entry, media header version 1",
         trak(1, mdhd(22050, 1), "") + smpb_udta(smpb_2112),
         {2112, 22050}},
        {"gapless entry without a usable track", trak(1, "", "") + smpb_udta(smpb_2112), {2112, 0}},
        {"gapless value too large: the edit list decides",
         trak(1, mdhd(44100), elst({1024})) + smpb_udta(too_big),
         {1024, 44100}},
        {"empty edit skipped", trak(1, mdhd(44100), elst({-1, 1024})), {1024, 44100}},
        {"edit list version 1", trak(1, mdhd(44100), elst({-1, 2048}, 1)), {2048, 44100}},
        {"media time 0 decides", trak(1, mdhd(44100), elst({0, 1024})), {0, 44100}},
        {"too large: next track",
         trak(1, mdhd(44100), elst({2000000})) + trak(2, mdhd(48000), elst({960})),
         {960, 48000}},
        {"largest accepted", trak(1, mdhd(44100), elst({0x100000})), {0x100000, 44100}},
        {"track without media header passed over",
         trak(1, "", elst({1024})) + trak(2, mdhd(32000), elst({512})),
         {512, 32000}},
        {"no edit list", trak(1, mdhd(44100), ""), {0, 0}},
        {"unknown edit list version",
         trak(1, mdhd(44100), mp4_box("elst", std::string("\x02\0\0\0\0\0\0\x01", 8) + zero4)),
         {0, 0}},
        {"nothing", "", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(priming_in_moov(bytes(c.moov)), c.want);
    }
}

TEST(PrimingInMoov, ReadsOnlyTheChosenTrack) {
    // A video track first with its own edit list in its own timescale.
    const std::string moov =
        trak(1, mdhd(12800), elst({1024})) + trak(2, mdhd(44100), elst({1024}));
    // Without a track id the first usable track decides, here the video track with its timescale
    // of 12800.
    EXPECT_EQ(priming_in_moov(bytes(moov)), (Priming{1024, 12800}));
    EXPECT_EQ(priming_in_moov(bytes(moov), 2), (Priming{1024, 44100}));
    EXPECT_EQ(priming_in_moov(bytes(moov), 3), (Priming{0, 0}));
    const std::string gapless = moov + smpb_udta(smpb_2112);
    // The gapless entry belongs to no track, so the id only chooses the timescale: 44100 from
    // track 2.
    EXPECT_EQ(priming_in_moov(bytes(gapless), 2), (Priming{2112, 44100}));
}

TEST(ItunSmpb, ReadsTheSecondFieldAsHex) {
    struct Case {
        std::string value;
        std::optional<std::uint32_t> want;
    };
    // Tabs separate fields as spaces do, and a plus sign before the digits and a line break after
    // them are accepted. A single field, a sign without digits or a stray letter gives nothing
    // rather than a partial number.
    const std::vector<Case> cases{
        {smpb_2112, 2112},
        {"0\t+840\r\n", 0x840},
        {"0 00000abc", 0xabc},
        {"0 00100000", 0x100000},
        {"0 00100001", std::nullopt},
        {"0 0000084g", std::nullopt},
        {"0 +", std::nullopt},
        {"00000840", std::nullopt},
        {"0 10000000000000000", std::nullopt}, // overflows 64 bits
        {"0 \xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string udta = smpb_udta(c.value);
        EXPECT_EQ(audio::itun_smpb(bytes(udta), 0), c.want);
    }
}

TEST(ItunSmpb, NeedsTheRightNameAndStopsAtDepthEight) {
    // The text of a data box follows two 32-bit words, the type (1 for UTF-8) and the locale.
    const std::string data = mp4_box("data", be32(1) + zero4 + smpb_2112);
    const std::string right = mp4_box("name", zero4 + "iTunSMPB");
    const std::string wrong = mp4_box("name", zero4 + "iTunNORM");
    auto entry = [](const std::string& inner) {
        // The meta box has a version word before its children, so the reader must skip four bytes
        // there to find them.
        return mp4_box("udta", mp4_box("meta", zero4 + mp4_box("ilst", mp4_box("----", inner))));
    };
    EXPECT_EQ(audio::itun_smpb(bytes(entry(right + data)), 0), 2112u);
    EXPECT_EQ(audio::itun_smpb(bytes(entry(wrong + data)), 0), std::nullopt);
    // The last name decides.
    EXPECT_EQ(audio::itun_smpb(bytes(entry(right + wrong + data)), 0), std::nullopt);
    EXPECT_EQ(audio::itun_smpb(bytes(entry(wrong + right + data)), 0), 2112u);
    // A later sibling is searched when the first entry gives nothing.
    EXPECT_EQ(audio::itun_smpb(bytes(entry(wrong + data) + entry(right + data)), 0), 2112u);

    // Eight containers deep is searched; nine is not.
    std::string nested = mp4_box("----", right + data);
    for (int i = 0; i < 8; ++i) {
        nested = mp4_box("udta", nested);
    }
    EXPECT_EQ(audio::itun_smpb(bytes(nested), 0), 2112u);
    EXPECT_EQ(audio::itun_smpb(bytes(mp4_box("udta", nested)), 0), std::nullopt);
}

TEST(BoxChildren, FollowsTheSizeRules) {
    struct Case {
        std::string name;
        std::string payload;
        std::vector<std::string> want; // types
    };
    const std::string a = mp4_box("aaaa", "xy");
    // Boxes read before a bad size are kept, and only the rest is dropped. A 64-bit size includes
    // its 16-byte header, so 18 leaves the two bytes "zz". The size of ~0 would wrap if it were
    // added to an offset, so it has to be compared with the bytes that remain.
    const std::vector<Case> cases{
        {"plain", a + mp4_box("bbbb", ""), {"aaaa", "bbbb"}},
        {"size 0 runs to the end", a + zero4 + "cccc" + "rest", {"aaaa", "cccc"}},
        {"64-bit size", be32(1) + "dddd" + be64(18) + "zz" + a, {"dddd", "aaaa"}},
        {"64-bit size below 16 stops", be32(1) + "dddd" + be64(15) + a, {}},
        {"64-bit size past the end stops", a + be32(1) + "dddd" + be64(~0ull) + a, {"aaaa"}},
        {"size below 8 stops", a + be32(7) + "eeee" + a, {"aaaa"}},
        {"end past the payload stops", a + be32(100) + "ffff", {"aaaa"}},
        {"fewer than 8 bytes left", a + "1234567", {"aaaa"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const auto& box : audio::children(bytes(c.payload))) {
            // The type is four characters without a terminator, so the length is given.
            got.emplace_back(box.type.data(), 4);
        }
        EXPECT_EQ(got, c.want);
    }
    std::string many;
    for (int i = 0; i < 300; ++i) {
        many += mp4_box("gggg", "");
    }
    std::size_t count = 0;
    for (const auto& box : audio::children(bytes(many))) {
        EXPECT_TRUE(box.payload.empty());
        ++count;
    }
    // The walk ends after 256 boxes although 300 are present, which bounds the work on a payload
    // of tiny boxes.
    EXPECT_EQ(count, 256u);
    const std::string payload = mp4_box("hhhh", "abc");
    auto it = audio::children(bytes(payload)).begin();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(it->payload.data()), it->payload.size()),
              "abc");
}

TEST(ContainerPriming, WalksTheTopLevelBoxesOfTheFile) {
    TempDir dir;
    const std::string ftyp = mp4_box("ftyp", "M4A " + zero4 + "M4A isom");
    const std::string moov = mp4_box("moov", trak(1, mdhd(44100), elst({1024})));
    const std::string mdat = mp4_box("mdat", std::string(100, 'a'));
    struct Case {
        std::string name;
        std::string file;
        Priming want;
    };
    // The 64-bit mdat states 116 bytes, its 16-byte header and 100 of data, so the walk lands on
    // moov. The cut movie box has lost its last 4 bytes and claims more than the file holds. A
    // file may open with ftyp or directly with moov, but not with mdat.
    const std::vector<Case> cases{
        {"ftyp, mdat, moov", ftyp + mdat + moov, {1024, 44100}},
        {"moov first without ftyp", moov + mdat, {1024, 44100}},
        {"64-bit mdat",
         ftyp + be32(1) + "mdat" + be64(116) + std::string(100, 'a') + moov,
         {1024, 44100}},
        {"not MP4", "RIFF" + be32(100) + "WAVEfmt " + std::string(100, '\0'), {0, 0}},
        {"ftyp not first", mdat + ftyp + moov, {0, 0}},
        {"cut movie box", ftyp + mdat + moov.substr(0, moov.size() - 4), {0, 0}},
        {"64-bit size past the end", ftyp + be32(1) + "mdat" + be64(1ull << 40) + moov, {0, 0}},
        {"box smaller than 8", ftyp + be32(4) + "mdat" + moov, {0, 0}},
        {"no movie box", ftyp + mdat, {0, 0}},
        {"empty", "", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "song.m4a";
        // Each case overwrites the same file, so the order of the cases does not matter.
        write_file(path, c.file);
        EXPECT_EQ(container_priming(path), c.want);
    }
    // A path that cannot be read as a file gives the empty result instead of an exception, and so
    // does a directory.
    EXPECT_EQ(container_priming(dir / "missing.m4a"), (Priming{0, 0}));
    EXPECT_EQ(container_priming(dir.path()), (Priming{0, 0}));
}

TEST(ContainerPriming, RefusesAMovieBoxOverSixteenMebibytes) {
    TempDir dir;
    const std::string ftyp = mp4_box("ftyp", "M4A " + zero4 + "M4A isom");
    const std::string track = trak(1, mdhd(44100), elst({1024}));
    // The limit applies to the payload, without the box's own header: 16 << 20 bytes are accepted
    // and one more is refused.
    for (std::size_t payload : {std::size_t{16} << 20, (std::size_t{16} << 20) + 1}) {
        SCOPED_TRACE(payload);
        // The filler box has 8 header bytes of its own, so track, header and zeros add up to
        // exactly the payload.
        const std::string filler = mp4_box("free", std::string(payload - track.size() - 8, '\0'));
        write_file(dir / "big.m4a", ftyp + mp4_box("moov", track + filler));
        const Priming want =
            payload == (std::size_t{16} << 20) ? Priming{1024, 44100} : Priming{0, 0};
        EXPECT_EQ(container_priming(dir / "big.m4a"), want);
    }
}

} // namespace
} // namespace tavelark::test
