// A stand-in for the external stem separator, for tests only: it takes the
// separator's command line and writes stems in its folder layout, with a
// split the tests design: the first channel of the input is the singer,
// the second the band. The environment variable STANDIN_DEMUCS holds a
// comma-separated list of switches:
//   mps-ok          the "mps" device works (by default it fails, as on Linux)
//   exit1           every run fails with status 1
//   help-fails      "--help" exits with status 2
//   missing=STEM    STEM.wav is not written (may be given for several stems)
//   folder=STEM     a folder named STEM.wav is made in place of the file
//   garbled=STEM    STEM.wav holds bytes that are not audio
//   silent-vocals   vocals.wav holds silence
//   noise-vocals    vocals.wav holds noise no pitch can be read from
//   flood           4 MiB on each of standard output and error first
//   hold=PATH       a separation writes "separating" and a line feed to PATH
//                   (a FIFO the test reads), then waits for a signal
// STANDIN_DEMUCS_LOG names a file that gets one line per run: the
// arguments joined by spaces.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Wav {
    std::uint32_t rate = 44100;
    std::uint16_t channels = 1;
    std::vector<std::vector<float>> planes;
};

std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

bool read_wav(const fs::path& path, Wav& wav) {
    std::ifstream in(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        return false;
    }
    std::size_t at = 12;
    bool have_format = false;
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        const std::uint32_t size = le32(b, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= b.size()) {
            wav.channels = le16(b, body + 2);
            wav.rate = le32(b, body + 4);
            have_format = le16(b, body + 14) == 16 && wav.channels > 0;
        } else if (id == "data" && have_format) {
            const std::size_t end = std::min<std::size_t>(body + size, b.size());
            const std::size_t frames = (end - body) / (2u * wav.channels);
            wav.planes.assign(wav.channels, std::vector<float>(frames));
            for (std::size_t f = 0; f < frames; ++f) {
                for (std::size_t c = 0; c < wav.channels; ++c) {
                    const auto v =
                        static_cast<std::int16_t>(le16(b, body + 2 * (f * wav.channels + c)));
                    wav.planes[c][f] = static_cast<float>(v) / 32767.0F;
                }
            }
            return true;
        }
        at = body + size + (size & 1u);
    }
    return false;
}

// Linear interpolation onto 44.1 kHz, as the real tool always writes.
std::vector<float> to_44k(const std::vector<float>& in, std::uint32_t rate) {
    if (rate == 44100 || in.empty()) {
        return in;
    }
    const auto count = static_cast<std::size_t>(static_cast<double>(in.size()) * 44100.0 / rate);
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double pos = static_cast<double>(i) * rate / 44100.0;
        const auto k = static_cast<std::size_t>(pos);
        const double frac = pos - static_cast<double>(k);
        const float a = in[std::min(k, in.size() - 1)];
        const float b = in[std::min(k + 1, in.size() - 1)];
        out[i] = static_cast<float>(a + (b - a) * frac);
    }
    return out;
}

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// 44.1 kHz stereo 16-bit, the same signal on both channels.
bool write_stem(const fs::path& path, const std::vector<float>& mono) {
    std::string b = "RIFF";
    const auto data = static_cast<std::uint32_t>(mono.size() * 4);
    put32(b, 36 + data);
    b += "WAVEfmt ";
    put32(b, 16);
    put16(b, 1);
    put16(b, 2);
    put32(b, 44100);
    put32(b, 44100 * 4);
    put16(b, 4);
    put16(b, 16);
    b += "data";
    put32(b, data);
    for (const float v : mono) {
        const float clamped = std::fmax(-1.0F, std::fmin(1.0F, v));
        const auto s = static_cast<std::int16_t>(clamped * 32767.0F);
        put16(b, static_cast<std::uint16_t>(s));
        put16(b, static_cast<std::uint16_t>(s));
    }
    std::ofstream out(path, std::ios::binary);
    out << b;
    return static_cast<bool>(out);
}

std::set<std::string> switches() {
    std::set<std::string> out;
    const char* env = std::getenv("STANDIN_DEMUCS");
    std::stringstream list(env != nullptr ? env : "");
    std::string item;
    while (std::getline(list, item, ',')) {
        if (!item.empty()) {
            out.insert(item);
        }
    }
    return out;
}

std::set<std::string> values_of(const std::set<std::string>& on, const std::string& key) {
    std::set<std::string> out;
    for (const std::string& s : on) {
        if (s.rfind(key + "=", 0) == 0) {
            out.insert(s.substr(key.size() + 1));
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto on = switches();
    if (const char* log = std::getenv("STANDIN_DEMUCS_LOG"); log != nullptr) {
        std::ofstream out(log, std::ios::app);
        for (std::size_t i = 0; i < args.size(); ++i) {
            out << (i == 0 ? "" : " ") << args[i];
        }
        out << '\n';
    }
    if (on.count("flood") != 0) {
        const std::string chunk(65536, 'x');
        for (int i = 0; i < 64; ++i) {
            std::fwrite(chunk.data(), 1, chunk.size(), stdout);
            std::fwrite(chunk.data(), 1, chunk.size(), stderr);
        }
        std::fflush(stdout);
    }
    if (args.size() == 1 && args[0] == "--help") {
        std::cout << "usage: demucs [-n NAME] [-d DEVICE] [-o OUT] [--two-stems STEM] tracks\n";
        return on.count("help-fails") != 0 ? 2 : 0;
    }
    std::string two_stems;
    std::string model;
    std::string device;
    std::string out_dir;
    std::vector<std::string> tracks;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--two-stems=", 0) == 0) {
            two_stems = a.substr(12);
        } else if ((a == "-n" || a == "-d" || a == "-o") && i + 1 < args.size()) {
            (a == "-n" ? model : a == "-d" ? device : out_dir) = args[++i];
        } else {
            tracks.push_back(a);
        }
    }
    if (on.count("exit1") != 0) {
        std::cerr << "separation failed\n";
        return 1;
    }
    if (const auto held = values_of(on, "hold"); !held.empty()) {
        std::ofstream(*held.begin()) << "separating\n";
        while (true) {
            ::pause();
        }
    }
    if (device == "mps" && on.count("mps-ok") == 0) {
        std::cerr << "RuntimeError: The MPS backend is not available on this machine\n";
        return 1;
    }
    if (tracks.size() != 1 || model.empty() || out_dir.empty()) {
        std::cerr << "bad arguments\n";
        return 2;
    }
    Wav wav;
    if (!read_wav(tracks[0], wav)) {
        std::cerr << "cannot read " << tracks[0] << "\n";
        return 1;
    }
    std::vector<float> singer =
        to_44k(wav.planes.empty() ? std::vector<float>{} : wav.planes[0], wav.rate);
    std::vector<float> band = wav.channels > 1 ? to_44k(wav.planes[1], wav.rate)
                                               : std::vector<float>(singer.size(), 0.0F);
    if (on.count("silent-vocals") != 0) {
        singer.assign(singer.size(), 0.0F);
    }
    if (on.count("noise-vocals") != 0) {
        std::uint32_t state = 1;
        for (float& v : singer) {
            state = state * 1664525u + 1013904223u;
            v = (static_cast<float>(state >> 8) / 16777216.0F - 0.5F) * 0.5F;
        }
    }
    for (float& v : band) {
        v /= 3.0F;
    }
    const fs::path dir = fs::path(out_dir) / model / fs::path(tracks[0]).stem();
    fs::create_directories(dir);
    std::vector<std::pair<std::string, const std::vector<float>*>> stems;
    if (two_stems.empty()) {
        stems = {{"vocals", &singer}, {"drums", &band}, {"bass", &band}, {"other", &band}};
    } else {
        stems = {{two_stems, two_stems == "vocals" ? &singer : &band}, {"no_" + two_stems, &band}};
    }
    const std::set<std::string> missing = values_of(on, "missing");
    const std::set<std::string> folder = values_of(on, "folder");
    const std::set<std::string> garbled = values_of(on, "garbled");
    for (const auto& [name, signal] : stems) {
        const fs::path path = dir / (name + ".wav");
        if (missing.count(name) != 0) {
            continue;
        }
        if (folder.count(name) != 0) {
            fs::create_directories(path);
            continue;
        }
        if (garbled.count(name) != 0) {
            std::ofstream(path, std::ios::binary) << "not a wave file";
            continue;
        }
        if (!write_stem(path, *signal)) {
            std::cerr << "cannot write " << path << "\n";
            return 1;
        }
    }
    return 0;
}
