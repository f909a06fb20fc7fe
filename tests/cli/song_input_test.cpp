// Song files that are not a song's own bytes: playlists and manifests that
// name other files or network addresses, and a FIFO. Each is refused
// promptly without reading what it names, and a walk over the songs goes on
// past it. Spawned: a decode that blocks never ends, and only a child can
// be stopped.

#include "audio/wav.hpp"
#include "support/audio_fixtures.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace tavelark::test {
namespace {

namespace fs = std::filesystem;

// Long enough for the sanitizer build; a run that blocks never ends.
constexpr double deadline_s = 30.0;

// A TCP socket listening on the loopback interface that nobody answers: a
// connection made to it waits in its queue, so once a child has ended, the
// queue tells whether it ever tried.
class Listener {
public:
    Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = 0;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(::listen(fd_, 64), 0);
        socklen_t size = sizeof at;
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size), 0);
        port_ = ntohs(at.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] int port() const { return port_; }

    /// The connections made since the last call.
    [[nodiscard]] int connections() const {
        int count = 0;
        for (int client = 0; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            ::close(client);
            ++count;
        }
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        return count;
    }

private:
    int fd_;
    int port_ = 0;
};

void write_tone(const fs::path& path) {
    audio::Channels tone;
    tone.channels = 1;
    tone.sample_rate = 44100;
    for (int i = 0; i < 44100; ++i) {
        tone.samples.push_back(
            static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 44100.0)));
    }
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(audio::write_wav16(path, tone, ::getpid()).has_value());
}

std::string chart_naming(const std::string& audio) {
    return fmt::format(R"({{"format_version":1,"song":{{"title":"T","audio":"{}","bpm":120}},)"
                       R"("charts":[{{"difficulty":"medium","lanes":5,"notes":[)"
                       R"({{"time":0.5,"lane":0}},{{"time":1,"lane":1}}]}}]}})",
                       audio);
}

std::string hls(const std::string& segment, bool ended) {
    return fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                       "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\n{}\n{}",
                       segment, ended ? "#EXT-X-ENDLIST\n" : "");
}

std::string dash(const std::string& base) {
    return fmt::format(
        R"(<?xml version="1.0" encoding="utf-8"?>)"
        "\n"
        R"(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" )"
        R"(profiles="urn:mpeg:dash:profile:isoff-on-demand:2011" )"
        R"(mediaPresentationDuration="PT1S" minBufferTime="PT1S"><Period>)"
        R"(<AdaptationSet mimeType="audio/mp4"><Representation id="a" bandwidth="64000" )"
        R"(codecs="mp4a.40.2" audioSamplingRate="44100"><BaseURL>{}</BaseURL>)"
        R"(</Representation></AdaptationSet></Period></MPD>)"
        "\n",
        base);
}

TEST(SongInput, APlaylistOrAFifoInPlaceOfTheSongIsRefusedUnreadAndTheWalkGoesOn) {
    const TempDir root;
    const Listener server;
    // A real song outside every song folder, in a format a playlist's
    // segment may have.
    const fs::path elsewhere = root / "elsewhere" / "full.mp3";
    fs::create_directories(elsewhere.parent_path());
    ffmpeg({"-f", "lavfi", "-i", "sine=d=1", elsewhere.string()});
    const std::string local = fmt::format("http://127.0.0.1:{}", server.port());

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant; // the song file's path
        std::string why;                            // the decode error, {} for the song file
    };
    const auto file_of = [](std::string text) {
        return [text = std::move(text)](const fs::path& at) { write_file(at, text); };
    };
    const std::string unsupported = "cannot decode `{}`: unsupported audio format";
    const std::vector<Case> cases{
        {"an HLS playlist naming a file outside the song folder",
         file_of(hls(elsewhere.string(), true)), unsupported},
        {"an HLS playlist naming an address", file_of(hls(local + "/seg.mp3", true)), unsupported},
        {"a DASH manifest naming an address", file_of(dash(local + "/seg.m4a")), unsupported},
        {"a live HLS playlist, which never ends", file_of(hls(elsewhere.string(), false)),
         unsupported},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; },
         "cannot open `{}`: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const fs::path songs = dir / "songs";
        const fs::path bad = songs / "a-bad" / "song.mp3";
        fs::create_directories(bad.parent_path());
        write_file(bad.parent_path() / "chart.json", chart_naming("song.mp3"));
        c.plant(bad);
        write_tone(songs / "b-good" / "steady.wav");
        write_file(songs / "b-good" / "chart.json", chart_naming("steady.wav"));
        const std::string why = fmt::format(fmt::runtime(c.why), bad.string());

        ProcessOptions options;
        options.env["HOME"] = (dir / "home").string();
        options.deadline_s = deadline_s;
        const ProcessResult decoded = run_cli({"decode", bad.string()}, options);
        EXPECT_FALSE(decoded.timed_out);
        EXPECT_EQ(decoded.status, 1);
        EXPECT_EQ(decoded.out, "");
        EXPECT_EQ(decoded.err, why + "\n");
        EXPECT_FALSE(fs::exists(bad.parent_path() / "song.decoded.wav"));

        const ProcessResult walked = run_cli({"loudness", "--all", songs.string()}, options);
        EXPECT_FALSE(walked.timed_out);
        EXPECT_EQ(walked.status, 0) << walked.err;
        EXPECT_NE(walked.out.find("| steady "), std::string::npos) << walked.out;
        EXPECT_NE(walked.err.find(why + "\n"), std::string::npos) << walked.err;
        EXPECT_NE(walked.err.find("1 songs measured, 1 failed\n"), std::string::npos) << walked.err;

        EXPECT_EQ(server.connections(), 0);
    }
}

} // namespace
} // namespace tavelark::test
