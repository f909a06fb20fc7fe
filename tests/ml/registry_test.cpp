#include "ml/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelark::ml {
namespace {

TEST(Registry, HoldsTheFiveModelsInListOrderWithTheirPins) {
    const Registry& registry = production_registry();
    const std::vector<std::string> names = {"wav2vec2-base-960h", "beat-this-mel",
                                            "beat-this-small", "beat-this", "basic-pitch"};
    const auto all = registry.all();
    ASSERT_EQ(all.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(all[i]->name, names[i]);
        EXPECT_EQ(all[i]->file, "model.onnx");
        EXPECT_TRUE(all[i]->url.starts_with("https://"));
        EXPECT_EQ(all[i]->sha256.size(), 64U);
        EXPECT_EQ(all[i]->sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Each user's named record is the one its name finds.
    EXPECT_EQ(all[0], &registry.wav2vec2_base_960h);
    EXPECT_EQ(all[3], &registry.beat_this);
    EXPECT_EQ(all[4], &registry.basic_pitch);
    EXPECT_EQ(registry.basic_pitch.size, 230444U);
    EXPECT_EQ(registry.basic_pitch.sha256,
              "2c3c1d144bfa61ad236e92e169c13535c880469a12a047d4e73451f2c059a0ec");
}

TEST(Registry, FindsARecordOnlyByItsExactName) {
    const Registry& registry = production_registry();
    struct Case {
        std::string name;
        const ModelSpec* want;
    };
    const std::vector<Case> cases = {
        {"beat-this", &registry.beat_this},
        {"beat-this-small", &registry.beat_this_small},
        {"beat-this-mel", &registry.beat_this_mel},
        {"wav2vec2-base-960h", &registry.wav2vec2_base_960h},
        {"basic-pitch", &registry.basic_pitch},
        {"Beat-This", nullptr},
        {"beat-this ", nullptr},
        {" beat-this", nullptr},
        {"beat-thi", nullptr},
        {"", nullptr},
        {std::string("beat-this\0", 10), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << '`' << c.name << '`');
        EXPECT_EQ(registry.spec(c.name), c.want);
    }
}

TEST(Registry, ALookupSeesTheRecordsOfItsOwnRegistry) {
    Registry registry = production_registry();
    registry.basic_pitch.name.assign(1, 't');
    EXPECT_EQ(registry.spec("t"), &registry.basic_pitch);
    EXPECT_EQ(registry.spec("basic-pitch"), nullptr);
    EXPECT_NE(production_registry().spec("basic-pitch"), nullptr);
}

} // namespace
} // namespace tavelark::ml
