#include "ml/onnx.hpp"

#include "core/shared_library.hpp"

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

namespace tavelark::ml::onnx {

struct Pool {
    // Empty when the engine could not start; `failure` then holds its text,
    // and every load reports it.
    std::optional<Ort::Env> env;
    std::string failure;
};

struct Model {
    // Declared first so that it is released last: the environment must
    // outlive the session.
    std::shared_ptr<const Pool> pool;
    // The engine's sessions may run concurrently; `Run` is merely not
    // declared const in its C++ wrapper.
    mutable Ort::Session session;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

namespace {

constexpr int pool_threads = 4;

// The engine's library is loaded when it is first needed rather than with
// the program, which most commands never need it for: the file the build
// was set up with first (it is no system library, so no search path finds
// it), then by its name along the library search path, for a program whose
// build folder is gone. Its C++ interface is set up by hand
// (ORT_API_MANUAL_INIT, defined for every file that includes the engine's
// headers) from the one function the library exports.
#ifdef __APPLE__
constexpr const char* engine_library_name = "libonnxruntime.dylib";
#else
constexpr const char* engine_library_name = "libonnxruntime.so.1";
#endif
constexpr std::array<const char*, 2> engine_library_files{TAVELARK_ONNXRUNTIME_LIBRARY,
                                                          engine_library_name};

// The first of `engine_library_files` that loads; the first one's failure
// when none does.
std::expected<core::SharedLibrary, core::SharedLibraryError> open_engine_library() {
    std::optional<core::SharedLibraryError> first;
    for (const char* file : engine_library_files) {
        auto library = core::SharedLibrary::open(file);
        if (library) {
            return library;
        }
        if (!first) {
            first = library.error();
        }
    }
    return std::unexpected(*first);
}

// The engine's entry, loaded once per process; the one-line text of why it
// cannot be used otherwise.
const std::expected<const OrtApiBase*, std::string>& engine_library() {
    static const std::expected<const OrtApiBase*, std::string> loaded =
        []() -> std::expected<const OrtApiBase*, std::string> {
        auto library = open_engine_library();
        if (!library) {
            return std::unexpected(library.error().message());
        }
        auto entry = library->function<decltype(::OrtGetApiBase)>("OrtGetApiBase");
        if (!entry) {
            return std::unexpected(entry.error().message());
        }
        const OrtApiBase* base = (*entry)();
        const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
        if (api == nullptr) {
            return std::unexpected(
                fmt::format("cannot load `{}`: it does not offer version {} of the engine's API",
                            library->name(), ORT_API_VERSION));
        }
        Ort::InitApi(api);
        return base;
    }();
    return loaded;
}

// The lines on standard error are the program's own.
void discard_log(void* /*param*/, OrtLoggingLevel /*severity*/, const char* /*category*/,
                 const char* /*logid*/, const char* /*code_location*/, const char* /*message*/) {}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Engine texts can span several lines; every message of ours is one line,
// so a line break with the blanks around it becomes one blank.
std::string one_line(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    std::string folded;
    folded.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_blank(text[i])) {
            folded += text[i++];
            continue;
        }
        std::size_t end = i;
        bool has_break = false;
        while (end < text.size() && is_blank(text[end])) {
            has_break = has_break || text[end] == '\n' || text[end] == '\r';
            ++end;
        }
        if (has_break) {
            folded += ' ';
        } else {
            folded.append(text.substr(i, end - i));
        }
        i = end;
    }
    return folded;
}

std::vector<std::string> names(const Ort::Session& session, bool outputs) {
    Ort::AllocatorWithDefaultOptions allocator;
    const std::size_t count = outputs ? session.GetOutputCount() : session.GetInputCount();
    std::vector<std::string> all;
    all.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto name = outputs ? session.GetOutputNameAllocated(i, allocator)
                                  : session.GetInputNameAllocated(i, allocator);
        all.emplace_back(name.get() == nullptr ? "" : name.get());
    }
    return all;
}

// The caller has checked the shape against the data; the count is checked
// again here because a mismatch would make the copy overrun the tensor.
std::expected<Ort::Value, std::string> tensor_of(const Input& input) {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::int64_t> dims;
    dims.reserve(input.shape.size());
    for (const std::uint64_t size : input.shape) {
        dims.push_back(static_cast<std::int64_t>(size));
    }
    Ort::Value value = Ort::Value::CreateTensor<float>(allocator, dims.data(), dims.size());
    const std::size_t count = value.GetTensorTypeAndShapeInfo().GetElementCount();
    if (count != input.data.size()) {
        return std::unexpected(
            fmt::format("the tensor holds {} values, the data {}", count, input.data.size()));
    }
    if (!input.data.empty()) {
        std::memcpy(value.GetTensorMutableData<float>(), input.data.data(),
                    input.data.size() * sizeof(float));
    }
    return value;
}

// The engine's environment, started on the first call. Left alone, the
// engine's usage reporting keeps a random id of the machine under the
// user's cache folder, queues events for upload in a database beside it and
// leaves debug logs in the temporary folder. Its variable is read when the
// environment is created, so it is set here, whatever the user's
// environment holds, and the events are switched off on the environment as
// well. No other thread reads the environment at this point: the first
// load happens before any inference thread exists.
std::shared_ptr<const Pool> started_pool() {
    static const std::shared_ptr<const Pool> shared = [] {
        auto started = std::make_shared<Pool>();
        try {
            if (::setenv("ORT_DISABLE_TELEMETRY", "1", 1) != 0) {
                started->failure = "cannot switch the engine's usage reports off";
                return std::shared_ptr<const Pool>(std::move(started));
            }
            if (const auto& library = engine_library(); !library) {
                started->failure = library.error();
                return std::shared_ptr<const Pool>(std::move(started));
            }
            Ort::ThreadingOptions threading;
            threading.SetGlobalIntraOpNumThreads(pool_threads);
            threading.SetGlobalInterOpNumThreads(1);
            threading.SetGlobalSpinControl(0);
            started->env.emplace(threading, &discard_log, nullptr, ORT_LOGGING_LEVEL_WARNING,
                                 "tavelark");
            started->env->DisableTelemetryEvents();
        } catch (const std::exception& error) {
            started->env.reset();
            started->failure = one_line(error.what());
        }
        return std::shared_ptr<const Pool>(std::move(started));
    }();
    return shared;
}

} // namespace

std::expected<std::shared_ptr<const Model>, std::string> load(const std::filesystem::path& path) {
    auto pool = started_pool();
    if (!pool->env) {
        return std::unexpected(pool->failure);
    }
    try {
        Ort::SessionOptions options;
        options.DisablePerSessionThreads();
        Ort::Session session(*pool->env, path.c_str(), options);
        auto inputs = names(session, false);
        auto outputs = names(session, true);
        return std::make_shared<const Model>(
            Model{std::move(pool), std::move(session), std::move(inputs), std::move(outputs)});
    } catch (const std::exception& error) {
        return std::unexpected(one_line(error.what()));
    }
}

const std::vector<std::string>& input_names(const Model& model) {
    return model.inputs;
}

std::expected<std::vector<Output>, std::string> run(const Model& model,
                                                    std::span<const Input> inputs) {
    std::vector<const char*> input_names;
    std::vector<Ort::Value> values;
    input_names.reserve(inputs.size());
    values.reserve(inputs.size());
    for (const Input& input : inputs) {
        try {
            auto value = tensor_of(input);
            if (!value) {
                return std::unexpected(fmt::format("input `{}`: {}", input.name, value.error()));
            }
            values.push_back(std::move(*value));
        } catch (const std::exception& error) {
            return std::unexpected(
                fmt::format("input `{}`: {}", input.name, one_line(error.what())));
        }
        input_names.push_back(input.name.c_str());
    }
    std::vector<const char*> output_names;
    output_names.reserve(model.outputs.size());
    for (const std::string& name : model.outputs) {
        output_names.push_back(name.c_str());
    }
    std::vector<Ort::Value> results;
    try {
        results = model.session.Run(Ort::RunOptions{nullptr}, input_names.data(), values.data(),
                                    values.size(), output_names.data(), output_names.size());
    } catch (const std::exception& error) {
        return std::unexpected(one_line(error.what()));
    }
    std::vector<Output> outputs;
    outputs.reserve(results.size());
    try {
        for (std::size_t i = 0; i < results.size(); ++i) {
            const std::string& name = i < model.outputs.size() ? model.outputs[i] : std::string();
            const Ort::Value& value = results[i];
            if (!value.IsTensor()) {
                return std::unexpected(fmt::format("output `{}` is not a float tensor", name));
            }
            const auto info = value.GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
                return std::unexpected(fmt::format("output `{}` is not a float tensor", name));
            }
            Output output{.name = name, .shape = {}, .data = {}};
            for (const std::int64_t size : info.GetShape()) {
                output.shape.push_back(size < 0 ? 0U : static_cast<std::uint64_t>(size));
            }
            // CPU tensors are dense and row-major.
            const float* begin = value.GetTensorData<float>();
            output.data.assign(begin, begin + info.GetElementCount());
            outputs.push_back(std::move(output));
        }
    } catch (const std::exception& error) {
        return std::unexpected(one_line(error.what()));
    }
    return outputs;
}

std::string engine_version() {
    const auto& library = engine_library();
    if (!library) {
        return {};
    }
    const char* version = (*library)->GetVersionString();
    return version != nullptr ? std::string(version) : std::string();
}

} // namespace tavelark::ml::onnx
