#pragma once

// The one place that runs a neural network: registered models loaded from
// the store, cached by name for the life of a runtime, and run on named
// float tensors on the process's pool of 4 inference threads. The engine
// writes nothing to disk and reports nothing to anyone.

#include "ml/error.hpp"
#include "ml/registry.hpp"
#include "ml/store.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tavelark::ml {

namespace onnx {
struct Model;
} // namespace onnx

/// One input tensor of a run.
struct Input {
    /// The model's input name.
    std::string name;
    /// Sizes, outermost first.
    std::vector<std::uint64_t> shape;
    /// Row-major values; exactly the product of `shape`.
    std::vector<float> data;
};

/// One output tensor of a run.
struct Output {
    /// The model's name for the output; empty when it has none.
    std::string name;
    std::vector<std::uint64_t> shape;
    /// Row-major, exactly the product of `shape` values.
    std::vector<float> data;
};

/// A loaded model ready to run. Cheap to copy; every copy shares the one
/// engine model.
struct Loaded {
    /// `<root>/<name>/<file>` in the store.
    std::filesystem::path path;
    /// The registry name and the registered digest.
    std::string name;
    std::string sha256;
    std::shared_ptr<const onnx::Model> model;
};

/// The inference engine and its version, as records name what ran a model:
/// "onnxruntime-" and the loaded library's own version text.
[[nodiscard]] std::string engine_identifier();

/// Loads and runs registered models. Each user makes its own runtime; the
/// cache lives as long as it does.
class Runtime {
public:
    /// A runtime with an empty cache. The process's engine starts with the
    /// first model that passes its digest check, not before: a user that
    /// refuses earlier (the model missing or damaged) never starts it.
    Runtime() = default;

    /// `spec` from the cache, or verified against its digest and then
    /// loaded (a cached model's file is not looked at again). Errors: the
    /// store's `NotInstalled` and `HashMismatch` unchanged; `Load` with the
    /// engine's text. A failed load caches nothing.
    [[nodiscard]] std::expected<Loaded, MlError> load(const ModelStore& store,
                                                      const ModelSpec& spec);

    /// Runs `model` on `inputs` and returns every output the model
    /// declares, in declared order. Errors: `Run` with "no input `{}`: {}",
    /// "input `{}`: shape {} holds {} values, the data {}" (checked before
    /// the run), "input `{}`: {}", the engine's text, or "output `{}` is not
    /// a float tensor" (for any declared output, wanted or not).
    [[nodiscard]] std::expected<std::vector<Output>, MlError>
    run(const Loaded& model, std::span<const Input> inputs) const;

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const onnx::Model>, std::less<>> cache_;
};

} // namespace tavelark::ml
