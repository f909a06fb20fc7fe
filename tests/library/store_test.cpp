/*
 * Checks that a song document is saved to and read from song.json in a song's folder, and what is
 * left on disk when that fails. A save writes the full text to song.json.tmp and then renames it
 * over song.json, so the tests block one of these two steps and look at both names afterwards. A
 * failure at the temporary name must leave song.json untouched, while a failed rename must leave
 * the finished temporary file behind. Reading yields no document for a missing, irregular or
 * undecodable file, and must not block on a FIFO.
 */
#include "library/store.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

namespace tavelark::library {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Each call builds an equal document, so a test may call it again for the expected value.
SongDoc small_document() {
    SongDoc doc;
    doc.identity.song_id = "tl_000000000000000000000000";
    doc.identity.title = {"Title", MetaSource::Embedded, 0.9f};
    doc.file.filename = "song.ogg";
    doc.musical.duration_s = 0.1;
    doc.lifecycle = {10, 20, {}, {}, {}, {}, {}};
    return doc;
}

TEST(Store, SavesAndReadsBackTheSameDocument) {
    TempDir dir;
    const SongDoc doc = small_document();
    ASSERT_TRUE(store::save(dir.path(), doc).has_value());
    EXPECT_EQ(read_file(dir / "song.json"), document_text(doc));
    EXPECT_FALSE(fs::exists(dir / "song.json.tmp"));
    const auto back = store::read(dir.path());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, doc);

    // A second save replaces the document whole.
    SongDoc changed = doc;
    changed.identity.title.value = "Other";
    ASSERT_TRUE(store::save(dir.path(), changed).has_value());
    // Equal only if the read succeeded, so no separate check for a value is needed.
    EXPECT_EQ(store::read(dir.path()), changed);
}

TEST(Store, HasNoDocumentWithoutAReadableRegularFile) {
    TempDir dir;
    fs::create_directories(dir / "none");
    fs::create_directories(dir / "folder/song.json");
    fs::create_directories(dir / "latin1");
    // A lone E9 byte is é in Latin-1 but breaks UTF-8, so the file is regular and readable yet
    // yields no document.
    write_file(dir / "latin1/song.json", "{\"x\": \"caf\xE9\"}");
    for (const char* name : {"none", "folder", "latin1", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(store::read(dir / name).has_value());
    }
}

TEST(Store, ReadsNoDocumentFromAFifoWithoutWaitingForAWriter) {
    TempDir dir;
    const fs::path fifo = dir / "song.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The destructor of a future from std::async waits for its task. A reader stuck in open would
    // therefore hang the test even after FAIL returns, which is why the branch below opens the
    // writing end first.
    auto reading = std::async(std::launch::async, [&] { return store::read(dir.path()); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Free the blocked reader before failing, so that the test ends.
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
            ::close(fd);
        }
        FAIL() << "reading a FIFO blocked";
    }
    EXPECT_FALSE(reading.get().has_value());
}

TEST(Store, SaveIntoAMissingFolderFailsAndCreatesNothing) {
    TempDir dir;
    const auto saved = store::save(dir / "gone", small_document());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, core::OsError::Kind::NotFound);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Store, AFailedSaveLeavesTheDocumentAsItWas) {
    TempDir dir;
    write_file(dir / "song.json", "old bytes\n");
    // The temporary name taken by a folder that cannot be opened as a file.
    fs::create_directories(dir / "song.json.tmp/inner");
    // The inner folder keeps song.json.tmp from being removed as an empty folder; that it survives
    // shows nothing was cleared away to make room.
    ASSERT_FALSE(store::save(dir.path(), small_document()).has_value());
    EXPECT_EQ(read_file(dir / "song.json"), "old bytes\n");
    EXPECT_TRUE(fs::is_directory(dir / "song.json.tmp/inner"));
}

TEST(Store, AFailedRenameKeepsTheTemporaryFile) {
    TempDir dir;
    // A non-empty folder named song.json cannot be renamed over.
    write_file(dir / "song.json/keep", "x");
    const SongDoc doc = small_document();
    const auto saved = store::save(dir.path(), doc);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(read_file(dir / "song.json.tmp"), document_text(doc));
    EXPECT_EQ(read_file(dir / "song.json/keep"), "x");
}

TEST(Store, NeverWritesThroughALinkAtTheTemporaryName) {
    TempDir dir;
    fs::create_directories(dir / "song");
    write_file(dir / "elsewhere.txt", "precious");
    fs::create_symlink(dir / "elsewhere.txt", dir / "song/song.json.tmp");
    const auto saved = store::save(dir / "song", small_document());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, core::OsError::Kind::Link);
    // Opening the link for writing would have truncated or overwritten this file.
    EXPECT_EQ(read_file(dir / "elsewhere.txt"), "precious");
    EXPECT_FALSE(fs::exists(dir / "song/song.json"));
}

} // namespace
} // namespace tavelark::library
