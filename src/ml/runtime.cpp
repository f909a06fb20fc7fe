/*
 * Loads registered models through the store's digest check and runs them on inputs checked
 * beforehand. A load goes from the cache to the store's verification and then to the engine, and
 * the `Loaded` it returns carries all that a run needs. The cache is the only state shared between
 * calls, and the mutex guards it; a run touches neither. Engine errors arrive as plain text and
 * leave as an `MlError` that names the model.
 */
#include "ml/runtime.hpp"

#include "ml/onnx.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace tavelark::ml {

namespace {

// The number of values a shape holds; none when it overflows.
std::optional<std::uint64_t> shape_product(const std::vector<std::uint64_t>& shape) {
    std::uint64_t product = 1;
    for (const std::uint64_t size : shape) {
        // Dividing the limit tests the next multiplication without doing it, and the zero test
        // keeps that division valid. {2^32, 2^32} gives none, as 2^32 exceeds (2^64 - 1) / 2^32 =
        // 2^32 - 1. An empty shape holds 1 value.
        if (size != 0 && product > std::numeric_limits<std::uint64_t>::max() / size) {
            return std::nullopt;
        }
        product *= size;
    }
    return product;
}

MlError run_error(const Loaded& model, std::string detail) {
    MlError error = MlError::named(MlError::Kind::Run, model.name);
    error.detail = std::move(detail);
    return error;
}

} // namespace

std::string engine_identifier() {
    return "onnxruntime-" + onnx::engine_version();
}

std::expected<Loaded, MlError> Runtime::load(const ModelStore& store, const ModelSpec& spec) {
    Loaded loaded{
        .path = store.model_path(spec), .name = spec.name, .sha256 = spec.sha256, .model = {}};
    {
        // The lock covers the lookup alone, so hashing and loading a large file hold up no other
        // caller. Two threads that both miss the same name both load it; the later insert replaces
        // the earlier entry, and each caller's shared pointer keeps its own model alive.
        const std::scoped_lock lock(mutex_);
        // The name alone is the key: on a hit, the path and digest in the result come from the
        // `spec` passed now.
        if (const auto hit = cache_.find(spec.name); hit != cache_.end()) {
            loaded.model = hit->second;
            return loaded;
        }
    }
    const auto verified = store.verify(spec);
    if (!verified) {
        return std::unexpected(verified.error());
    }
    auto model = onnx::load(*verified);
    if (!model) {
        MlError error = MlError::named(MlError::Kind::Load, spec.name);
        error.detail = std::move(model.error());
        return std::unexpected(std::move(error));
    }
    {
        const std::scoped_lock lock(mutex_);
        cache_.insert_or_assign(spec.name, *model);
    }
    loaded.model = std::move(*model);
    return loaded;
}

std::expected<std::vector<Output>, MlError> Runtime::run(const Loaded& model,
                                                         std::span<const Input> inputs) const {
    const auto& declared = onnx::input_names(*model.model);
    for (const Input& input : inputs) {
        if (std::ranges::find(declared, input.name) == declared.end()) {
            return std::unexpected(
                run_error(model, fmt::format("no input `{}`: the model takes `{}`", input.name,
                                             fmt::join(declared, "`, `"))));
        }
        // The engine refuses a shape that holds more values than the data
        // but reads a smaller one silently, so the count is checked here.
        const auto product = shape_product(input.shape);
        // Shape {2, 3} needs exactly 6 floats; 5 or 7 are refused, as is a product that overflows.
        if (!product || *product != input.data.size()) {
            return std::unexpected(run_error(
                model, fmt::format("input `{}`: shape [{}] holds {} values, the data {}",
                                   input.name, fmt::join(input.shape, ", "),
                                   product ? fmt::format("{}", *product) : std::string("too many"),
                                   input.data.size())));
        }
    }
    auto outputs = onnx::run(*model.model, inputs);
    if (!outputs) {
        return std::unexpected(run_error(model, std::move(outputs.error())));
    }
    return std::move(*outputs);
}

} // namespace tavelark::ml
