#include "core/sqlite/probe.hpp"

#include "core/file_descriptor.hpp"
#include "core/sqlite/log.hpp"
#include "core/sqlite/view.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tavelark::core::sqlite {

namespace {

// A URI naming `file` to SQLite whatever bytes its name holds: every byte
// but the unreserved ones and '/' escaped, and an absolute path behind an
// empty authority, so that a name beginning "//" is never read as one.
std::string uri_of(const std::filesystem::path& file, std::string_view query) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    const std::string& name = file.native();
    std::string uri = name.starts_with('/') ? "file://" : "file:";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.' || c == '_' ||
                           c == '~';
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0xf];
        }
    }
    uri += '?';
    uri += query;
    return uri;
}

// Whether the first bytes of the file `name` fill `head`, read without
// blocking on a FIFO.
bool read_head(const std::string& name, std::span<std::uint8_t> head) {
    const auto file = FileDescriptor::open(name, O_RDONLY | O_NONBLOCK);
    if (!file) {
        return false;
    }
    const auto read = file->read_at(0, head);
    return read && *read == head.size();
}

// Whether the file's header says it is kept with a write-ahead log (its
// read and write versions, bytes 18 and 19, are 2).
bool in_wal_mode(const std::string& name) {
    std::array<std::uint8_t, 20> head{};
    return read_head(name, head) && (head[18] == 2 || head[19] == 2);
}

// `recognise` through a connection that reads the file in place.
std::expected<Found, Error> look_in_place(const std::string& uri, const Schema& own, Use use) {
    auto connection = Connection::open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    if (auto distrusted = connection->distrust(); !distrusted) {
        return std::unexpected(distrusted.error());
    }
    return recognise(*connection, own, use);
}

// One look's outcome; none when it saw the file change, and the file is
// then looked at again from the start: what lies beside it may have
// changed too.
using Look = std::optional<std::expected<Found, Error>>;

// `recognise` through the view: the file where it lies with what its hot
// journal restores and its log commits laid over it; none when the file
// changed meanwhile (a writer's commit or checkpoint).
Look look_through_view(const std::filesystem::path& file, const Schema& own, Use use) {
    const auto before = regular_file(file.native());
    auto connection = open_view(file, false);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    if (auto distrusted = connection->distrust(); !distrusted) {
        return std::unexpected(distrusted.error());
    }
    auto seen = recognise(*connection, own, use);
    if (same_file_state(before, regular_file(file.native()))) {
        return seen;
    }
    return std::nullopt;
}

// Why a journal, log or shared memory beside the file may not be opened:
// anything but a regular file (opening a FIFO blocks, and a link may lead
// anywhere), or a regular file with another name (SQLite would write
// through it into whatever that name is).
std::optional<std::string> odd_one_beside(const std::string& base) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string name = base + suffix;
        struct stat info {};
        if (::lstat(name.c_str(), &info) != 0) {
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            return name + " is not a regular file";
        }
        if (info.st_nlink > 1) {
            return fmt::format("{} has {} names (hard links): it is not a file of its own", name,
                               info.st_nlink);
        }
    }
    return std::nullopt;
}

// Whether a rollback journal holds nothing to restore to a file that is now
// empty: its header (magic number, record count, nonce, then the database's
// page count when it began) says it began on 0 pages, or its magic number
// is not there (yet: a writer sets it last; or no longer: zeroed as a
// finished transaction's is), which SQLite reads as no journal at all.
bool began_empty(const std::string& journal) {
    constexpr std::uint8_t magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    std::array<std::uint8_t, 20> head{};
    if (!read_head(journal, head)) {
        return false;
    }
    const auto first = std::span(head).first<8>();
    if (std::ranges::all_of(first, [](std::uint8_t b) { return b == 0; })) {
        return true;
    }
    return std::ranges::equal(first, magic) && head[16] == 0 && head[17] == 0 && head[18] == 0 &&
           head[19] == 0;
}

bool is_nonempty_file(const std::string& name) {
    const auto info = regular_file(name);
    return info && info->st_size > 0;
}

// One look at `file`, the way its state and the files beside it call for;
// none when it changed while it was looked at.
Look look_once(const std::filesystem::path& file, const Schema& own, Use use) {
    // Looked at first: the open that makes a file not yet there would
    // still open and write the ones beside it.
    const std::string& base = file.native();
    if (const auto odd = odd_one_beside(base)) {
        return std::unexpected(Error{SQLITE_CANTOPEN, *odd});
    }
    // stat, not open: opening a FIFO would wait for a writer, and SQLite
    // would then make a journal beside whatever it is.
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        // No file can be there: the open that follows makes it, or says
        // why it cannot (a parent that is a file).
        if (errno == ENOENT || errno == ENOTDIR) {
            return Found::Nothing;
        }
        // Out of reach: SQLite's own words for a file it cannot open.
        return std::unexpected(Error{SQLITE_CANTOPEN, sqlite3_errstr(SQLITE_CANTOPEN)});
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(Error{SQLITE_CANTOPEN, "not a regular file"});
    }
    const auto log = regular_file(base + "-wal");
    if (info.st_size == 0 && !(log && log->st_size > 0)) {
        // SQLite deletes the journal of an empty file as it opens it. One
        // that began on an empty file (a first creation under way, or
        // killed) holds nothing to restore; any other is left to whoever
        // knows what it is.
        if (is_nonempty_file(base + "-journal") && !began_empty(base + "-journal")) {
            // Unless the file was written since it was found empty: the
            // journal is then a later transaction's of whoever wrote it.
            if (!same_file_state(info, regular_file(base))) {
                return std::nullopt;
            }
            return std::unexpected(
                Error{SQLITE_CANTOPEN, "an empty file with a rollback journal beside it"});
        }
        return Found::Nothing;
    }
    if (!log && !in_wal_mode(base) && !regular_file(base + "-journal")) {
        // A reader of the rollback journal writes nothing.
        return look_in_place(uri_of(file, "mode=ro"), own, use);
    }
    // A file with a journal beside it is judged as the open to write will
    // see it, the journal played back, and a file in WAL mode whose log is
    // not there read where it lies: through the view, which needs no
    // "-shm" and never lets SQLite roll back another program's journal.
    if (!log) {
        return look_through_view(file, own, use);
    }
    // A log read in place needs its "-shm", which a reader may not make,
    // and a log a killed writer left may need a recovery that writes it:
    // those are read into memory instead of opened.
    if (regular_file(base + "-shm")) {
        auto seen = look_in_place(uri_of(file, "mode=ro&readonly_shm=1"), own, use);
        if (seen || seen.error().code == SQLITE_NOTADB || is_not_ours_to_write(seen.error())) {
            return seen;
        }
    }
    return look_through_view(file, own, use);
}

} // namespace

std::optional<std::filesystem::path> file_of(const std::filesystem::path& name, int flags) {
    const std::string& text = name.native();
    if ((flags & SQLITE_OPEN_MEMORY) != 0 || text.empty()) {
        return std::nullopt;
    }
    return name;
}

std::expected<Found, Error> probe(const std::filesystem::path& name, int flags, const Schema& own,
                                  Use use) {
    if (name.native().find('\0') != std::string::npos) {
        return std::unexpected(Error{SQLITE_MISUSE, "file name contained an unexpected NUL byte"});
    }
    const auto file = file_of(name, flags);
    if (!file) {
        return Found::Nothing;
    }
    // A writer that commits or checkpoints, or makes the file that was
    // found empty, changes it between two looks: looked at again, from the
    // start (a writer that began meanwhile may now keep a log that is read
    // in place), for as long as a busy lock is waited for.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    for (int attempt = 0; attempt == 0 || std::chrono::steady_clock::now() < deadline; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt, 20)));
        }
        if (auto seen = look_once(*file, own, use)) {
            return std::move(*seen);
        }
    }
    return std::unexpected(Error{SQLITE_BUSY, "the database kept changing while it was read"});
}

} // namespace tavelark::core::sqlite
