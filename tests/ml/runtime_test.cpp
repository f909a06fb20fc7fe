#include "ml/runtime.hpp"

#include "support/shared_models.hpp"
#include "support/standin_models.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavelark::ml {
namespace {

namespace fs = std::filesystem;
using tavelark::test::install_standin;
using tavelark::test::standin_model;
using tavelark::test::TempDir;

// A store in a temporary data folder with one stand-in installed as `x`.
struct Installed {
    TempDir dir;
    // Built from dir, so dir must stay declared above it: members are initialised in declaration
    // order and destroyed in reverse, which keeps the folder in place until the others are gone.
    ModelStore store{dir.path() / "models"};
    ModelSpec spec;

    explicit Installed(std::string_view file) : spec(install_standin(dir.path(), "x", file)) {}
};

// Builds an input holding 0, 1, 2 and so on. The shape is not compared with the number of values,
// which lets a case ask for a mismatch such as shape {1, 11} with 10 values.
Input row(std::string name, std::vector<std::uint64_t> shape, std::size_t values) {
    std::vector<float> data(values);
    for (std::size_t i = 0; i < values; ++i) {
        data[i] = static_cast<float>(i);
    }
    return Input{.name = std::move(name), .shape = std::move(shape), .data = std::move(data)};
}

TEST(Runtime, ServesACachedModelWithoutLookingAtItsFileAgain) {
    Installed model("order.onnx");
    Runtime runtime;
    ASSERT_TRUE(runtime.load(model.store, model.spec));

    // Swaps the installed file for another model while the spec still registers the first one. A
    // second load that hashed the file again would fail, so its success shows that the cached
    // model was served.
    fs::copy_file(standin_model("tracker.onnx"), model.store.model_path(model.spec),
                  fs::copy_options::overwrite_existing);
    const auto again = runtime.load(model.store, model.spec);
    ASSERT_TRUE(again) << again.error().message();
    const std::vector<Input> inputs{row("x", {1, 3}, 3)};
    const auto ran = runtime.run(*again, inputs);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->size(), 2U);

    // A runtime with no cache has to read the file and refuses it. This proves the swap really
    // took effect, and that the success above did not come from an unchanged file.
    Runtime fresh;
    const auto refused = fresh.load(model.store, model.spec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, MlError::Kind::HashMismatch);
}

TEST(Runtime, ReturnsEveryOutputInDeclaredOrderWithItsName) {
    Installed model("order.onnx");
    Runtime runtime;
    const auto loaded = runtime.load(model.store, model.spec);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->name, "x");
    EXPECT_EQ(loaded->sha256, model.spec.sha256);
    EXPECT_EQ(loaded->path, model.dir.path() / "models/x/model.onnx");
    const std::vector<Input> inputs{row("x", {1, 3}, 3)};
    const auto ran = runtime.run(*loaded, inputs);
    ASSERT_TRUE(ran) << ran.error().message();
    ASSERT_EQ(ran->size(), 2U);
    EXPECT_EQ((*ran)[0].name, "second");
    EXPECT_EQ((*ran)[0].shape, (std::vector<std::uint64_t>{1, 3}));
    // The input is 0, 1, 2: `second` comes back as each value doubled, `first` as each value plus
    // one. Since `second` is declared ahead of `first`, sorting by name would swap them and fail.
    EXPECT_EQ((*ran)[0].data, (std::vector<float>{0.0F, 2.0F, 4.0F}));
    EXPECT_EQ((*ran)[1].name, "first");
    EXPECT_EQ((*ran)[1].data, (std::vector<float>{1.0F, 2.0F, 3.0F}));
}

TEST(Runtime, RefusesARunWithItsOwnTexts) {
    struct Case {
        const char* name;
        const char* file;
        Input input;
        std::string want; // the whole message, or its start when it ends in "…"
    };
    const std::vector<Case> cases{
        {"an input the model lacks", "order.onnx", row("nope", {1, 3}, 3),
         "model `x` failed to run: no input `nope`: …"},
        {"a shape one value larger than the data", "order.onnx", row("x", {1, 11}, 10),
         "model `x` failed to run: input `x`: shape [1, 11] holds 11 values, the data 10"},
        {"a shape one value smaller than the data", "order.onnx", row("x", {1, 9}, 10),
         "model `x` failed to run: input `x`: shape [1, 9] holds 9 values, the data 10"},
        {"an integer output nobody asked for", "integer_output.onnx", row("x", {1, 4}, 4),
         "model `x` failed to run: output `size` is not a float tensor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and runtime, because all of them install under the same
        // name `x` and a shared cache could carry a model from one case into the next.
        Installed model(c.file);
        Runtime runtime;
        const auto loaded = runtime.load(model.store, model.spec);
        ASSERT_TRUE(loaded) << loaded.error().message();
        const std::vector<Input> inputs{c.input};
        const auto ran = runtime.run(*loaded, inputs);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, MlError::Kind::Run);
        const std::string message = ran.error().message();
        if (c.want.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its length is measured rather than
            // counted as one character before it is cut off.
            const std::string start = c.want.substr(0, c.want.size() - std::string("…").size());
            EXPECT_TRUE(message.starts_with(start)) << message;
        } else {
            EXPECT_EQ(message, c.want);
        }
    }
}

TEST(Runtime, RefusesToLoadGarbageAndPassesAMissingFileOn) {
    Installed garbage("garbage.onnx");
    Runtime runtime;
    const auto bad = runtime.load(garbage.store, garbage.spec);
    ASSERT_FALSE(bad);
    // The spec registers the garbage bytes themselves, so the hash check passes and the failure
    // comes from building the model: Load, not HashMismatch.
    EXPECT_EQ(bad.error().kind, MlError::Kind::Load);
    EXPECT_TRUE(bad.error().message().starts_with("model `x` cannot be loaded: "))
        << bad.error().message();
    EXPECT_EQ(bad.error().message().find('\n'), std::string::npos);

    // Nothing was cached: a good file under the name loads afterwards.
    fs::copy_file(standin_model("order.onnx"), garbage.store.model_path(garbage.spec),
                  fs::copy_options::overwrite_existing);
    // garbage.spec still carries the digest of the garbage, so the replaced file needs a spec made
    // from order.onnx under the same name.
    const auto good = runtime.load(garbage.store, test::standin_spec("x", "order.onnx"));
    ASSERT_TRUE(good) << good.error().message();
    const std::vector<Input> inputs{row("x", {1, 3}, 3)};
    const auto ran = runtime.run(*good, inputs);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ((*ran)[1].data, (std::vector<float>{1.0F, 2.0F, 3.0F}));

    TempDir empty;
    // This store's folder was never created. The store's own NotInstalled error must come through
    // unchanged instead of being wrapped as a Load failure.
    const auto missing =
        runtime.load(ModelStore{empty.path() / "models"}, test::standin_spec("y", "order.onnx"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, MlError::Kind::NotInstalled);
    EXPECT_EQ(missing.error().message(), "model `y` is not installed");
}

// The registered Basic Pitch network (a converted model: IR 8, opsets
// ai.onnx 15 and ai.onnx.ml 2) through the production record.
class BasicPitch : public ::testing::Test {
protected:
    void SetUp() override {
        const auto file = tavelark::test::basic_pitch_file();
        if (!file) {
            // Skipping in SetUp also keeps the test body from running, so the bodies can rely on
            // the file being in the store.
            GTEST_SKIP() << tavelark::test::basic_pitch_absent;
        }
        const ModelSpec& spec = production_registry().basic_pitch;
        // copy_file does not create folders, so the model's folder has to exist first.
        fs::create_directories(store.model_path(spec).parent_path());
        fs::copy_file(*file, store.model_path(spec));
    }

    TempDir dir;
    ModelStore store{dir.path() / "models"};
    Runtime runtime;
};

TEST_F(BasicPitch, LoadsAndRunsOnSilence) {
    const auto loaded = runtime.load(store, production_registry().basic_pitch);
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The vector constructor fills the 43844 samples with zeros, which is the silence.
    const std::vector<Input> inputs{{.name = "serving_default_input_2:0",
                                     .shape = {1, 43844, 1},
                                     .data = std::vector<float>(43844)}};
    const auto ran = runtime.run(*loaded, inputs);
    ASSERT_TRUE(ran) << ran.error().message();
    struct Want {
        const char* name;
        std::vector<std::uint64_t> shape;
    };
    // The expected order is the model's declared one, which here runs 2, 1, 0 by name.
    const std::vector<Want> wants{{"StatefulPartitionedCall:2", {1, 172, 88}},
                                  {"StatefulPartitionedCall:1", {1, 172, 88}},
                                  {"StatefulPartitionedCall:0", {1, 172, 264}}};
    ASSERT_EQ(ran->size(), wants.size());
    for (std::size_t i = 0; i < wants.size(); ++i) {
        SCOPED_TRACE(wants[i].name);
        const Output& output = (*ran)[i];
        EXPECT_EQ(output.name, wants[i].name);
        EXPECT_EQ(output.shape, wants[i].shape);
        // The leading dimension is 1 and is left out: 172 * 88 gives 15136 values, 172 * 264 gives
        // 45408.
        EXPECT_EQ(output.data.size(), wants[i].shape[1] * wants[i].shape[2]);
        // The bounds are strict, and a NaN fails too, since comparisons with it are false.
        EXPECT_TRUE(std::ranges::all_of(output.data, [](float v) { return v > 0.0F && v < 1.0F; }));
    }
}

TEST_F(BasicPitch, ReportsAWrongLengthOnOneLine) {
    const auto loaded = runtime.load(store, production_registry().basic_pitch);
    ASSERT_TRUE(loaded) << loaded.error().message();

    // Shape and data agree at 43843, so the runtime's own count check has nothing to object to and
    // the refusal comes from the engine. The checks below want its text joined into one line with
    // single spaces where the pieces meet.
    const std::vector<Input> engine_refuses{{.name = "serving_default_input_2:0",
                                             .shape = {1, 43843, 1},
                                             .data = std::vector<float>(43843)}};
    const auto refused = runtime.run(*loaded, engine_refuses);
    ASSERT_FALSE(refused);
    const std::string message = refused.error().message();
    EXPECT_TRUE(message.starts_with("model `basic-pitch` failed to run: Got invalid dimensions for "
                                    "input: serving_default_input_2:0"))
        << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_NE(message.find("for the following indices index: 1 Got: 43843 Expected: 43844 Please"),
              std::string::npos)
        << message;

    // Now the shape is the one the model wants but the data is one value short, so the runtime's
    // own message must answer, with both counts in it.
    const std::vector<Input> we_refuse{{.name = "serving_default_input_2:0",
                                        .shape = {1, 43844, 1},
                                        .data = std::vector<float>(43843)}};
    const auto ours = runtime.run(*loaded, we_refuse);
    ASSERT_FALSE(ours);
    EXPECT_EQ(ours.error().message(),
              "model `basic-pitch` failed to run: input `serving_default_input_2:0`: shape "
              "[1, 43844, 1] holds 43844 values, the data 43843");
}

} // namespace
} // namespace tavelark::ml
