/*
 * Checks how ModelStore places, judges and removes model files on disk. Most cases use a fresh
 * temporary folder and a spec that registers generated bytes, then fill the model's folder in some
 * way and ask for its state. status() and verify() must agree: Installed yields the path, Missing
 * the not-installed error, and Damaged a hash mismatch carrying the digest found. Removal is
 * checked for its reach: the whole model folder goes, while neighbours and link targets stay.
 */
#include "ml/store.hpp"

#include "model_fixtures.hpp"
#include "support/shared_models.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavelark::ml {
namespace {

namespace fs = std::filesystem;
using tavelark::test::TempDir;
using test::digest_of;
using test::model_bytes;
using test::spec_for;

TEST(ModelStore, LiesUnderTheDataFolderAndIsNeitherMadeNorChecked) {
    TempDir dir;
    // With no data folder there is no default store either, rather than one at a made-up path.
    EXPECT_FALSE(ModelStore::default_location(std::nullopt));
    const auto store = ModelStore::default_location(dir / "data");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->root, dir / "data" / "models");
    EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(ModelStore, NamesTheDownloadsTemporaryFileAfterTheTarget) {
    EXPECT_EQ(part_path("/s/t/model.onnx"), fs::path("/s/t/model.onnx.part"));
    // A name without an extension ends up with two dots. The ending is added to the full name,
    // never put in place of an existing extension, so `a.b.c` keeps all its parts.
    EXPECT_EQ(part_path("/s/t/model"), fs::path("/s/t/model..part"));
    EXPECT_EQ(part_path("/s/t/a.b.c"), fs::path("/s/t/a.b.c.part"));
}

// A store with a model "t" whose folder a case fills.
struct StoreCase {
    std::string name;
    // Receives a folder that does not exist yet, together with the registered bytes. Cases that
    // write a file leave it to write_file to make the folder; the others create it themselves.
    std::function<void(const fs::path& folder, const std::string& bytes)> make;
    ModelStatus::Kind kind;
    // Gives the digest expected in both status.damage and the error text. It is empty for the
    // other kinds, and calling an empty std::function throws, so the switch below calls it in the
    // Damaged branch alone.
    std::function<std::string(const std::string& bytes)> damage; // Damaged only
};

TEST(ModelStore, StatusVerifyAndTheirStates) {
    const std::string bytes = model_bytes(3000);
    const auto write = [](const fs::path& path, const std::string& content) {
        tavelark::test::write_file(path, content);
    };
    const std::vector<StoreCase> cases = {
        {"no folder", [](const fs::path&, const std::string&) {}, ModelStatus::Kind::Missing, {}},
        {"empty folder",
         [](const fs::path& f, const std::string&) { fs::create_directories(f); },
         ModelStatus::Kind::Missing,
         {}},
        {"a directory named model.onnx",
         [](const fs::path& f, const std::string&) { fs::create_directories(f / "model.onnx"); },
         ModelStatus::Kind::Missing,
         {}},
        {"only a .part file",
         [&](const fs::path& f, const std::string& b) { write(f / "model.onnx.part", b); },
         ModelStatus::Kind::Missing,
         {}},
        {"the registered bytes",
         [&](const fs::path& f, const std::string& b) { write(f / "model.onnx", b); },
         ModelStatus::Kind::Installed,
         {}},
        {"a link to the registered bytes",
         [&](const fs::path& f, const std::string& b) {
             write(f / "elsewhere", b);
             fs::create_symlink(f / "elsewhere", f / "model.onnx");
         },
         ModelStatus::Kind::Installed,
         {}},
        {"a dangling link",
         [](const fs::path& f, const std::string&) {
             // create_symlink needs the parent folder but not the target. The link itself is
             // there, yet the model counts as Missing because the link leads to no file.
             fs::create_directories(f);
             fs::create_symlink(f / "gone", f / "model.onnx");
         },
         ModelStatus::Kind::Missing,
         {}},
        {"an empty file",
         [&](const fs::path& f, const std::string&) { write(f / "model.onnx", ""); },
         ModelStatus::Kind::Damaged,
         [](const std::string&) {
             return std::string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
         }},
        {"one byte changed",
         [&](const fs::path& f, std::string b) {
             // b is taken by value, so the flip changes a copy and the registered bytes stay
             // intact for later cases. XOR with 1 turns over the lowest bit, so the byte is sure
             // to differ while the length stays 3000.
             b[1234] = static_cast<char>(b[1234] ^ 1);
             write(f / "model.onnx", b);
         },
         ModelStatus::Kind::Damaged,
         [](std::string b) {
             // Repeats the same flip, so the digest is that of the file written above.
             b[1234] = static_cast<char>(b[1234] ^ 1);
             return digest_of(b);
         }},
        {"one byte short",
         [&](const fs::path& f, const std::string& b) {
             write(f / "model.onnx", b.substr(0, b.size() - 1));
         },
         ModelStatus::Kind::Damaged,
         [](const std::string& b) { return digest_of(b.substr(0, b.size() - 1)); }},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ModelStore store{dir / "models"};
        const ModelSpec spec = spec_for("t", bytes);
        // The folder is filled before the first query. It is the root plus the spec's name, where
        // the store looks for `t`; the spec registers the unaltered bytes whatever the case
        // writes.
        c.make(store.root / "t", bytes);

        const ModelStatus status = store.status(spec);
        EXPECT_EQ(status.kind, c.kind);
        const auto verified = store.verify(spec);
        switch (c.kind) {
        case ModelStatus::Kind::Installed:
            ASSERT_TRUE(verified) << verified.error().message();
            EXPECT_EQ(*verified, store.root / "t" / "model.onnx");
            break;
        case ModelStatus::Kind::Missing:
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().message(), "model `t` is not installed");
            break;
        case ModelStatus::Kind::Damaged:
            // A damaged file is reported with the digest of what is really on disk, and the same
            // digest appears after `found` in the error.
            EXPECT_EQ(status.damage, c.damage(bytes));
            ASSERT_FALSE(verified);
            EXPECT_EQ(verified.error().kind, MlError::Kind::HashMismatch);
            EXPECT_EQ(verified.error().message(),
                      "model `t` on disk does not match its registered hash (expected " +
                          spec.sha256 + ", found " + c.damage(bytes) + ")");
            break;
        }
    }
}

TEST(ModelStore, RemovesTheModelsFolderAndNothingElse) {
    TempDir dir;
    const ModelStore store{dir / "models"};
    const std::string bytes = model_bytes(100);
    const ModelSpec spec = spec_for("t", bytes);
    // Both specs register the same bytes and differ in name alone, so removing `t` must go by its
    // folder and not by content.
    const ModelSpec other = spec_for("u", bytes);

    // Never installed: success, and nothing is made.
    ASSERT_TRUE(store.remove(spec));
    EXPECT_FALSE(fs::exists(store.root));

    tavelark::test::write_file(store.root / "t" / "model.onnx", bytes);
    tavelark::test::write_file(store.root / "t" / "model.onnx.part", bytes);
    // A nested folder makes the removal recursive; deleting just the known files would leave `t`
    // behind.
    tavelark::test::write_file(store.root / "t" / "deeper" / "x", "x");
    tavelark::test::write_file(store.root / "u" / "model.onnx", bytes);
    ASSERT_TRUE(store.remove(spec));
    EXPECT_FALSE(fs::exists(store.root / "t"));
    EXPECT_EQ(store.status(spec).kind, ModelStatus::Kind::Missing);
    EXPECT_EQ(store.status(other).kind, ModelStatus::Kind::Installed);
}

TEST(ModelStore, RemovingALinkedModelLeavesTheLinkedFileAlone) {
    TempDir dir;
    const std::string bytes = model_bytes(100);
    tavelark::test::write_file(dir / "kept" / "model.onnx", bytes);
    const ModelStore store{dir / "models"};
    fs::create_directories(store.root / "t");
    // The store's folder holds only a link. Removal has to delete the link itself without
    // following it, so the file under `kept` must read back unchanged.
    fs::create_symlink(dir / "kept" / "model.onnx", store.root / "t" / "model.onnx");
    ASSERT_TRUE(store.remove(spec_for("t", bytes)));
    EXPECT_FALSE(fs::exists(store.root / "t"));
    EXPECT_EQ(tavelark::test::read_file(dir / "kept" / "model.onnx"), bytes);
}

TEST(ModelStore, TheRealBasicPitchFileIsTheRegisteredOne) {
    const auto real = tavelark::test::basic_pitch_file();
    if (!real) {
        GTEST_SKIP() << tavelark::test::basic_pitch_absent;
    }
    const ModelSpec& spec = production_registry().basic_pitch;
    // Compares the file directly with the registered digest and size, so a wrong file shows up
    // here before the store is involved.
    EXPECT_EQ(core::sha256_file(*real, ml::model_size_limit), spec.sha256);
    EXPECT_EQ(fs::file_size(*real), spec.size);

    TempDir dir;
    const ModelStore store{dir / "models"};
    fs::create_directories(store.root / spec.name);
    // Linking spares a copy and leads the store to the real file. After the removal the digest is
    // taken once more, to show that only the link went away.
    fs::create_symlink(*real, store.model_path(spec));
    EXPECT_EQ(store.status(spec).kind, ModelStatus::Kind::Installed);
    ASSERT_TRUE(store.remove(spec));
    EXPECT_EQ(store.status(spec).kind, ModelStatus::Kind::Missing);
    EXPECT_EQ(core::sha256_file(*real, ml::model_size_limit), spec.sha256);
}

} // namespace
} // namespace tavelark::ml
