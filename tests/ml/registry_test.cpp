/*
 * Pins the contents of the production registry and the way a record is looked up in it. The list
 * from all() is compared by position with expected names and fields, and lookups through spec()
 * are compared by address, so a caller holding a named record and one searching by name must reach
 * the same object. The last case works on a changed copy, which leaves the shared registry as it
 * was.
 */
#include "ml/registry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavelark::ml {
namespace {

TEST(Registry, HoldsTheFiveModelsInListOrderWithTheirPins) {
    const Registry& registry = production_registry();
    // Order counts here: entry i of this list is held against entry i of all(), so adding or
    // moving a record means changing both tables of this file.
    const std::vector<std::string> names = {"wav2vec2-base-960h", "beat-this-mel",
                                            "beat-this-small", "beat-this", "basic-pitch"};
    const auto all = registry.all();
    ASSERT_EQ(all.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(all[i]->name, names[i]);
        EXPECT_EQ(all[i]->file, "model.onnx");
        EXPECT_TRUE(all[i]->url.starts_with("https://"));
        // A SHA-256 digest is 32 bytes, which makes 64 hex digits. The next check allows lowercase
        // digits only, the form the digests built by the tests are compared in.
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

TEST(Registry, PinsEveryFieldOfTheFiveRecords) {
    struct Case {
        std::string name;
        std::uint64_t size;
        std::string sha256;
        std::string license;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"wav2vec2-base-960h", 377887594,
         "e46614273f03ff4b87923a965e417fa72004825522cb007c9c25633b8475490d", "Apache-2.0",
         "English CTC acoustic model for word-level lyric alignment"},
        {"beat-this-mel", 270742,
         "fdd59e65c515331308e4c8841edf99972deca646bdf6197744c2a5b7755e3de9", "MIT",
         "log-mel front end shared by the Beat This! beat trackers"},
        {"beat-this-small", 10555592,
         "a5f8d39d989f31859454ba27afe61c5317ca95e4d9373e6853e5361b8937172f", "MIT",
         "Beat This! beat + downbeat tracker, small model (small1)"},
        {"beat-this", 83162650, "5f810debe53459b559127fb55bbad40035bb47cc567b20e501670f968c770f02",
         "MIT", "Beat This! beat + downbeat tracker, main model (final0)"},
        {"basic-pitch", 230444, "2c3c1d144bfa61ad236e92e169c13535c880469a12a047d4e73451f2c059a0ec",
         "Apache-2.0",
         "Basic Pitch polyphonic note transcription (which notes were struck together)"},
    };
    const auto all = production_registry().all();
    // ASSERT rather than EXPECT, because the loop below indexes all with positions taken from
    // cases and would read past its end if the registry were shorter.
    ASSERT_EQ(all.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(all[i]->name, c.name);
        EXPECT_EQ(all[i]->size, c.size);
        EXPECT_EQ(all[i]->sha256, c.sha256);
        EXPECT_EQ(all[i]->license, c.license);
        EXPECT_EQ(all[i]->description, c.description);
    }
}

TEST(Registry, FindsARecordOnlyByItsExactName) {
    const Registry& registry = production_registry();
    struct Case {
        std::string name;
        // The address of the record expected, or nullptr when the name must find nothing.
        const ModelSpec* want;
    };
    // The name `beat-this` also begins two longer names, so a search by prefix could return the
    // wrong record. The last case passes the length 10 explicitly to keep the trailing NUL;
    // without it the string would end at nine characters and equal a valid name.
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
    // Renames the record inside the copy to `t`. The lookup must then return an address within
    // this copy, which a search through the production records would not do.
    registry.basic_pitch.name.assign(1, 't');
    EXPECT_EQ(registry.spec("t"), &registry.basic_pitch);
    EXPECT_EQ(registry.spec("basic-pitch"), nullptr);
    EXPECT_NE(production_registry().spec("basic-pitch"), nullptr);
}

} // namespace
} // namespace tavelark::ml
