#include "core/sha256.hpp"

#include "core/file_descriptor.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavelark::core {
namespace {

using test::TempDir;

struct Vector {
    std::string name;
    std::string bytes;
    std::string digest;
};

// The SHA-256 examples of FIPS 180-4 (NIST's example computations).
std::vector<Vector> fips_vectors() {
    return {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

TEST(Hashing, GivesTheFipsDigestsWhateverTheSizeOfThePieces) {
    for (const Vector& v : fips_vectors()) {
        for (const std::size_t piece : {1uz, 63uz, 64uz, 65uz, 65536uz}) {
            SCOPED_TRACE(v.name + " in pieces of " + std::to_string(piece));
            Hashing hashing;
            for (std::size_t at = 0; at < v.bytes.size(); at += piece) {
                hashing.update(std::string_view(v.bytes).substr(at, piece));
            }
            EXPECT_EQ(hashing.finish(), v.digest);
        }
    }
}

TEST(Hex, WritesTwoLowerCaseDigitsPerByteInOrder) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 8 + 7);
    }
    bytes[0] = 0x00;
    bytes[31] = 0xff;
    EXPECT_EQ(hex(bytes), "000f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

// Far past every file these tests hash.
constexpr std::uint64_t any_size = 1048576;

TEST(Sha256File, HashesTheFileOrReportsTheFailedOpenOrRead) {
    TempDir dir;
    for (const Vector& v : fips_vectors()) {
        SCOPED_TRACE(v.name);
        test::write_file(dir / "f", v.bytes);
        EXPECT_EQ(sha256_file(dir / "f", any_size), v.digest);
    }
    const auto missing = sha256_file(dir / "missing", any_size);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, OsError::Kind::NotFound);
    EXPECT_EQ(missing.error().path, dir / "missing");
    // A folder opens but cannot be read.
    const auto folder = sha256_file(dir.path(), any_size);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, EISDIR);
    EXPECT_EQ(folder.error().path, dir.path());
}

TEST(Sha256File, RefusesAFileLongerThanItsLimitUnread) {
    TempDir dir;
    test::write_file(dir / "f", "abcd");
    EXPECT_EQ(sha256_file(dir / "f", 4),
              "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
    const auto past = sha256_file(dir / "f", 3);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, OsError::Kind::TooLarge);
    EXPECT_EQ(past.error().path, dir / "f");
    EXPECT_EQ(past.error().message(), "the file is 4 bytes, larger than the 3 byte limit");
}

TEST(Sha256File, HashesOnlyRegularFiles) {
    // A song or a model planted as a FIFO or a link to an endless device
    // would block the hash or never end it; both are refused at once. Reads
    // interrupted by a signal are retried by the descriptor layer, which
    // has its own tests.
    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto from_fifo = sha256_file(fifo, any_size);
    ASSERT_FALSE(from_fifo);
    EXPECT_EQ(from_fifo.error().message(), "not a regular file");
    const auto from_device = sha256_file("/dev/zero", any_size);
    ASSERT_FALSE(from_device);
    EXPECT_EQ(from_device.error().message(), "not a regular file");
}

} // namespace
} // namespace tavelark::core
