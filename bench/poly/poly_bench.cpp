// One transcription of a song, for timing by bench/cpu_time.py:
//
//   poly_bench ours   MODEL SONG   transcribe_samples through the runtime
//   poly_bench direct MODEL SONG   the same network straight through ONNX
//                                  Runtime's C++ API over the same windows
//   poly_bench single MODEL SONG   the same direct run on one thread (one
//                                  intra-op and one inter-op thread)
//
// Both decode the song and resample it to 22050 Hz first, so that the
// difference is the transcriber's own work: the runtime's checks, the
// output lookups, the stitching and the note tracking. The direct peer runs
// on a pool set up as the runtime sets up its own (4 threads, no spinning,
// no per-session threads) and makes the same two copies per window (the
// window into its input tensor, the note and onset outputs into lists).
// The single-threaded peer is the network as a user would run it on one
// core, without the pool's hand-offs. Each prints what it found and the CPU time (user + system,
// every thread) of the part after the resampling.

#include "audio/decode.hpp"
#include "audio/resample.hpp"
#include "core/sha256.hpp"
#include "ml/runtime.hpp"
#include "ml/store.hpp"
#include "poly/frames.hpp"
#include "poly/transcribe.hpp"

#include <onnxruntime_cxx_api.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace frames = tavelark::poly::frames;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int ours(const fs::path& model, const std::vector<float>& samples) {
    // A scratch store named after the process, so that two runs never share
    // (and remove) one.
    const fs::path root =
        fs::temp_directory_path() / ("tavelark-poly-bench-" + std::to_string(::getpid()));
    tavelark::ml::ModelSpec spec;
    spec.name = "basic-pitch";
    spec.sha256 = tavelark::core::sha256_file(model, tavelark::ml::model_size_limit).value();
    spec.size = fs::file_size(model);
    fs::create_directories(root / spec.name);
    fs::copy_file(model, root / spec.name / spec.file, fs::copy_options::overwrite_existing);
    const double start = cpu_seconds();
    tavelark::ml::Runtime runtime;
    const auto loaded = runtime.load(tavelark::ml::ModelStore{root}, spec);
    std::error_code ec;
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
        fs::remove_all(root, ec);
        return 1;
    }
    const std::atomic<bool> never{false};
    const auto heard = tavelark::poly::transcribe_samples(
        runtime, *loaded, samples, [](std::uint64_t, std::uint64_t) {}, never);
    const double used = cpu_seconds() - start;
    fs::remove_all(root, ec);
    if (!heard) {
        std::fprintf(stderr, "%s\n", heard.error().message().c_str());
        return 1;
    }
    std::printf("ours: %zu notes, %.3f s CPU\n", heard->notes.size(), used);
    return 0;
}

int direct(const fs::path& model, const std::vector<float>& samples, int threads) {
    const double start = cpu_seconds();
    // The C++ interface is set up by hand (ORT_API_MANUAL_INIT); this
    // program links the engine, so the default set-up is at hand.
    Ort::InitApi();
    Ort::ThreadingOptions threading;
    threading.SetGlobalIntraOpNumThreads(threads);
    threading.SetGlobalInterOpNumThreads(1);
    threading.SetGlobalSpinControl(0);
    Ort::Env env(threading, ORT_LOGGING_LEVEL_WARNING, "bench");
    Ort::SessionOptions options;
    options.DisablePerSessionThreads();
    Ort::Session session(env, model.c_str(), options);
    const char* input_names[] = {tavelark::poly::input_name.data()};
    const char* output_names[] = {tavelark::poly::note_output.data(),
                                  tavelark::poly::onset_output.data()};
    const std::int64_t dims[] = {1, static_cast<std::int64_t>(frames::window_samples), 1};
    Ort::AllocatorWithDefaultOptions allocator;
    std::size_t kept = 0;
    const std::size_t windows = frames::windows(samples.size());
    for (std::size_t w = 0; w < windows; ++w) {
        const std::vector<float> window = frames::window(samples, w);
        Ort::Value tensor = Ort::Value::CreateTensor<float>(allocator, dims, 3);
        std::memcpy(tensor.GetTensorMutableData<float>(), window.data(),
                    window.size() * sizeof(float));
        auto results =
            session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 2);
        for (const Ort::Value& result : results) {
            const float* begin = result.GetTensorData<float>();
            const std::vector<float> values(
                begin, begin + result.GetTensorTypeAndShapeInfo().GetElementCount());
            kept += values.size();
        }
    }
    const double used = cpu_seconds() - start;
    std::printf("direct, %d thread%s: %zu windows, %zu values, %.3f s CPU\n", threads,
                threads == 1 ? "" : "s", windows, kept, used);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc == 4 ? argv[1] : "";
    if (mode != "ours" && mode != "direct" && mode != "single") {
        std::fprintf(stderr, "usage: poly_bench ours|direct|single MODEL SONG\n");
        return 64;
    }
    const auto song = tavelark::audio::decode_file(argv[3]);
    if (!song) {
        std::fprintf(stderr, "%s\n", song.error().message().c_str());
        return 1;
    }
    const std::vector<float> samples =
        tavelark::audio::resample(song->samples, song->sample_rate, frames::rate_hz);
    if (mode == "ours") {
        return ours(argv[2], samples);
    }
    return direct(argv[2], samples, mode == "single" ? 1 : 4);
}
