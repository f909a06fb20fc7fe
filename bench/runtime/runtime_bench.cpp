// Runtime::run against the same model called straight through ONNX
// Runtime's C++ API on the same global pool, on a minute of audio at
// 22050 Hz through the mel front end's stand-in. The direct peer makes the
// same two copies the runtime makes (the input into its tensor, every
// output into a contiguous list), so the difference is the runtime's own
// work: name and shape checks, the output lookups, error plumbing.
//
// Usage: runtime_bench [--benchmark_repetitions=30 ...]; compare the
// medians of the two CPU times.

#include "core/sha256.hpp"
#include "ml/runtime.hpp"
#include "ml/store.hpp"

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tavelark::ml::Input;

constexpr std::size_t minute_samples = 1'323'000;

std::vector<float> minute_of_audio() {
    std::vector<float> samples(minute_samples);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.5F * static_cast<float>(std::sin(0.0627 * static_cast<double>(i)));
    }
    return samples;
}

// The stand-in installed in a scratch store, loaded through one runtime
// that lives as long as the benchmark binary.
struct Fixture {
    fs::path root;
    tavelark::ml::Runtime runtime;
    tavelark::ml::Loaded loaded;

    // The pid keeps two benchmark runs from sharing, and removing, one store.
    Fixture()
        : root(fs::temp_directory_path() /
               ("tavelark-runtime-bench-" + std::to_string(::getpid()))) {
        const fs::path model = TAVELARK_STANDIN_MEL;
        tavelark::ml::ModelSpec spec;
        spec.name = "beat-this-mel";
        spec.sha256 = tavelark::core::sha256_file(model, tavelark::ml::model_size_limit).value();
        spec.size = fs::file_size(model);
        fs::create_directories(root / spec.name);
        fs::copy_file(model, root / spec.name / spec.file, fs::copy_options::overwrite_existing);
        auto result = runtime.load(tavelark::ml::ModelStore{root}, spec);
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().message().c_str());
            std::exit(1);
        }
        loaded = std::move(*result);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_RuntimeRun(benchmark::State& state) {
    Fixture& f = fixture();
    const std::vector<Input> inputs{
        {.name = "audio_pcm", .shape = {1, minute_samples}, .data = minute_of_audio()}};
    for (auto _ : state) {
        auto outputs = f.runtime.run(f.loaded, inputs);
        if (!outputs) {
            state.SkipWithError(outputs.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(outputs->front().data.data());
    }
}

void BM_DirectRun(benchmark::State& state) {
    Fixture& f = fixture(); // starts the engine's one environment first
    // The C++ interface is set up by hand (ORT_API_MANUAL_INIT); this
    // program links the engine, so the default set-up is at hand.
    Ort::InitApi();
    // A second Ort::Env hands back the process's environment, with the
    // global pool the runtime runs on.
    Ort::Env env;
    Ort::SessionOptions options;
    options.DisablePerSessionThreads();
    Ort::Session session(env, f.loaded.path.c_str(), options);
    const std::vector<float> samples = minute_of_audio();
    const std::int64_t dims[] = {1, static_cast<std::int64_t>(minute_samples)};
    const char* input_names[] = {"audio_pcm"};
    const char* output_names[] = {"mel_spectrogram"};
    Ort::AllocatorWithDefaultOptions allocator;
    for (auto _ : state) {
        Ort::Value tensor = Ort::Value::CreateTensor<float>(allocator, dims, 2);
        std::memcpy(tensor.GetTensorMutableData<float>(), samples.data(),
                    samples.size() * sizeof(float));
        auto results =
            session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
        const auto info = results.front().GetTensorTypeAndShapeInfo();
        const float* begin = results.front().GetTensorData<float>();
        std::vector<float> out(begin, begin + info.GetElementCount());
        benchmark::DoNotOptimize(out.data());
    }
}

// The pool's threads do the work: count the whole process's CPU time.
BENCHMARK(BM_RuntimeRun)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectRun)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
