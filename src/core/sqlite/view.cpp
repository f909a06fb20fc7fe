#include "core/sqlite/view.hpp"

#include "core/file_descriptor.hpp"
#include "core/sqlite/log.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavelark::core::sqlite {

namespace {

// The state a transaction of the view reads: the pages the journal and
// the log lay over the main file, with the files they lie in held open.
struct Look {
    std::string name;
    FileDescriptor journal;
    FileDescriptor log;
    std::uint32_t page_size = 0;
    /// The length the overlay gives the file; none: the file's own.
    std::optional<std::int64_t> size;
    /// page number → (the journal or the log, offset of its bytes).
    std::unordered_map<std::uint32_t, std::pair<const FileDescriptor*, std::int64_t>> pages;
    /// The three files as this look saw them.
    std::optional<struct stat> file_state;
    std::optional<struct stat> journal_state;
    std::optional<struct stat> log_state;
    /// Moves with every new look: read as the header's change counter.
    std::uint32_t generation = 0;
    int lock = SQLITE_LOCK_NONE;

    void forget() {
        journal.reset();
        log.reset();
        pages.clear();
        size.reset();
        page_size = 0;
    }
};

struct ViewFile {
    sqlite3_file base;
    /// The default file system's file, in the memory after this one.
    sqlite3_file* real;
    Look* look;
};

sqlite3_file* real_of(sqlite3_file* file) {
    return reinterpret_cast<ViewFile*>(file)->real;
}

Look& look_of(sqlite3_file* file) {
    return *reinterpret_cast<ViewFile*>(file)->look;
}

// A file beside the main one as it stands: none when there is nothing; for
// anything but a regular file (a FIFO would block the open, a link may lead
// anywhere) the status itself, which `open_beside` then refuses.
std::optional<struct stat> state_beside(const std::string& name) {
    struct stat info {};
    if (::lstat(name.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return info;
}

// Why a file beside the main one was not opened.
enum class NotOpened : unsigned char {
    Missing, ///< not there (any more)
    Refused, ///< no regular file, or one with other names (what the probe refuses)
};

// Opens a regular file beside the main one to read, never blocking and
// never through a link.
std::expected<FileDescriptor, NotOpened> open_beside(const std::string& name) {
    auto opened = FileDescriptor::open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!opened) {
        return std::unexpected(opened.error().code == ENOENT ? NotOpened::Missing
                                                             : NotOpened::Refused);
    }
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1) {
        return std::unexpected(NotOpened::Refused);
    }
    return std::move(*opened);
}

void lay_over(Look& look, const Overlay& overlay, const FileDescriptor& file) {
    look.page_size = overlay.page_size;
    look.size = static_cast<std::int64_t>(overlay.pages) * overlay.page_size;
    for (const auto& [page, offset] : overlay.frames) {
        look.pages[page] = {&file, offset};
    }
    // Pages past the new end are no longer the file's.
    std::erase_if(look.pages, [&](const auto& entry) { return entry.first > overlay.pages; });
}

// Looks at the file, its journal and its log, as SQLite does when a read
// transaction begins, and keeps what they lay over the file. A look that
// sees any of them change meanwhile is made again.
int take_look(sqlite3_file* file) {
    Look& look = look_of(file);
    sqlite3_file* real = real_of(file);
    constexpr int attempts = 20;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const auto file_before = state_beside(look.name);
        const auto journal_before = state_beside(look.name + "-journal");
        const auto log_before = state_beside(look.name + "-wal");
        if (attempt == 0 && look.generation != 0 && same_file_state(file_before, look.file_state) &&
            same_file_state(journal_before, look.journal_state) &&
            same_file_state(log_before, look.log_state)) {
            return SQLITE_OK;
        }
        look.forget();
        bool vanished = false;
        if (journal_before && journal_before->st_size > 0) {
            // A journal is hot when no writer holds the file: a writer's
            // own journal restores nothing a reader sees.
            int reserved = 0;
            if (const int rc = real->pMethods->xCheckReservedLock(real, &reserved);
                rc != SQLITE_OK) {
                return rc;
            }
            if (reserved == 0) {
                auto journal = open_beside(look.name + "-journal");
                if (!journal && journal.error() == NotOpened::Refused) {
                    return SQLITE_IOERR_READ;
                }
                vanished = !journal;
                if (journal) {
                    look.journal = std::move(*journal);
                    if (const auto pages = journal_pages(look.journal)) {
                        lay_over(look, *pages, look.journal);
                    }
                }
            }
        }
        if (log_before) {
            auto opened = open_beside(look.name + "-wal");
            if (!opened && opened.error() == NotOpened::Refused) {
                return SQLITE_IOERR_READ;
            }
            vanished = vanished || !opened;
            if (opened) {
                look.log = std::move(*opened);
                const auto log = log_frames(look.log);
                if (!log) {
                    // Refused again at the next look, never taken for the
                    // file's state.
                    look.forget();
                    look.file_state.reset();
                    return log.error().code;
                }
                if (*log) {
                    lay_over(look, **log, look.log);
                }
            }
        }
        look.file_state = state_beside(look.name);
        look.journal_state = state_beside(look.name + "-journal");
        look.log_state = state_beside(look.name + "-wal");
        if (!vanished && same_file_state(file_before, look.file_state) &&
            same_file_state(journal_before, look.journal_state) &&
            same_file_state(log_before, look.log_state)) {
            ++look.generation;
            return SQLITE_OK;
        }
        sqlite3_sleep(1);
    }
    look.forget();
    look.generation = 0;
    return SQLITE_BUSY;
}

void patch_header(const Look& look, unsigned char* buffer, int amount, sqlite3_int64 offset) {
    const auto holds = [&](sqlite3_int64 at) { return at >= offset && at < offset + amount; };
    const auto set = [&](sqlite3_int64 at, unsigned char value) {
        if (holds(at)) {
            buffer[at - offset] = value;
        }
    };
    // SQLite counts the database's pages from the header while the change
    // counter equals the "version valid for" number (bytes 92 to 95), and
    // from the file's length otherwise: both move together, so that the
    // count is SQLite's own, never one a log's commit frame forged.
    const bool counted_in_header =
        holds(24) && holds(95) &&
        std::memcmp(buffer + (24 - offset), buffer + (92 - offset), 4) == 0;
    set(18, 1);
    set(19, 1);
    for (int k = 0; k < 4; ++k) {
        const auto byte = static_cast<unsigned char>(look.generation >> (8 * (3 - k)));
        set(24 + k, byte);
        if (counted_in_header) {
            set(92 + k, byte);
        }
    }
}

int view_close(sqlite3_file* file) {
    auto* view = reinterpret_cast<ViewFile*>(file);
    if (view->look != nullptr) {
        view->look->forget();
        delete view->look;
        view->look = nullptr;
    }
    sqlite3_file* real = view->real;
    return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}

int view_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    const Look& look = look_of(file);
    sqlite3_file* real = real_of(file);
    auto* out = static_cast<unsigned char*>(buffer);
    int rc = SQLITE_OK;
    if (look.pages.empty() && !look.size) {
        rc = real->pMethods->xRead(real, buffer, amount, offset);
    } else {
        const std::int64_t end = look.size.value_or(INT64_MAX);
        const std::int64_t page_size = look.page_size;
        for (std::int64_t at = offset; at < offset + amount;) {
            const std::int64_t page_end = (at / page_size + 1) * page_size;
            const std::int64_t chunk = std::min<std::int64_t>(page_end, offset + amount) - at;
            unsigned char* into = out + (at - offset);
            const auto found = look.pages.find(static_cast<std::uint32_t>(at / page_size + 1));
            if (at >= end) {
                std::memset(into, 0, static_cast<std::size_t>(chunk));
                rc = SQLITE_IOERR_SHORT_READ;
            } else if (found != look.pages.end()) {
                const auto [source, from] = found->second;
                const auto n = source->read_at(static_cast<std::uint64_t>(from + at % page_size),
                                               std::span(into, static_cast<std::size_t>(chunk)));
                if (!n || *n != static_cast<std::size_t>(chunk)) {
                    return SQLITE_IOERR_READ;
                }
            } else {
                const int part = real->pMethods->xRead(real, into, static_cast<int>(chunk), at);
                if (part == SQLITE_IOERR_SHORT_READ) {
                    rc = part;
                } else if (part != SQLITE_OK) {
                    return part;
                }
            }
            at += chunk;
        }
    }
    if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) {
        patch_header(look, out, amount, offset);
    }
    return rc;
}

int view_write(sqlite3_file* /*file*/, const void* /*buffer*/, int /*amount*/,
               sqlite3_int64 /*offset*/) {
    return SQLITE_READONLY;
}

int view_truncate(sqlite3_file* /*file*/, sqlite3_int64 /*size*/) {
    return SQLITE_READONLY;
}

int view_sync(sqlite3_file* /*file*/, int /*flags*/) {
    return SQLITE_OK;
}

int view_file_size(sqlite3_file* file, sqlite3_int64* size) {
    if (const Look& look = look_of(file); look.size) {
        *size = *look.size;
        return SQLITE_OK;
    }
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFileSize(real, size);
}

// Only a reader's lock reaches the file: a writer's would stop the file's
// own writers, and nothing this side ever writes it.
int view_lock(sqlite3_file* file, int level) {
    Look& look = look_of(file);
    if (look.lock == SQLITE_LOCK_NONE && level >= SQLITE_LOCK_SHARED) {
        sqlite3_file* real = real_of(file);
        if (const int rc = real->pMethods->xLock(real, SQLITE_LOCK_SHARED); rc != SQLITE_OK) {
            return rc;
        }
        if (const int rc = take_look(file); rc != SQLITE_OK) {
            real->pMethods->xUnlock(real, SQLITE_LOCK_NONE);
            return rc;
        }
    }
    look.lock = std::max(look.lock, level);
    return SQLITE_OK;
}

int view_unlock(sqlite3_file* file, int level) {
    Look& look = look_of(file);
    if (level == SQLITE_LOCK_NONE && look.lock != SQLITE_LOCK_NONE) {
        sqlite3_file* real = real_of(file);
        look.lock = SQLITE_LOCK_NONE;
        return real->pMethods->xUnlock(real, SQLITE_LOCK_NONE);
    }
    look.lock = std::min(look.lock, level);
    return SQLITE_OK;
}

int view_check_reserved(sqlite3_file* file, int* reserved) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xCheckReservedLock(real, reserved);
}

int view_file_control(sqlite3_file* /*file*/, int /*op*/, void* /*arg*/) {
    return SQLITE_NOTFOUND;
}

int view_sector_size(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xSectorSize(real);
}

int view_device_characteristics(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xDeviceCharacteristics(real);
}

// Version 1: no shared memory and no mapping of the file.
const sqlite3_io_methods view_methods = [] {
    sqlite3_io_methods methods{};
    methods.iVersion = 1;
    methods.xClose = view_close;
    methods.xRead = view_read;
    methods.xWrite = view_write;
    methods.xTruncate = view_truncate;
    methods.xSync = view_sync;
    methods.xFileSize = view_file_size;
    methods.xLock = view_lock;
    methods.xUnlock = view_unlock;
    methods.xCheckReservedLock = view_check_reserved;
    methods.xFileControl = view_file_control;
    methods.xSectorSize = view_sector_size;
    methods.xDeviceCharacteristics = view_device_characteristics;
    return methods;
}();

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int view_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags) {
    sqlite3_vfs* real = real_vfs(vfs);
    // A temporary file (a sort that outgrows memory) is nobody's: the
    // default file system makes it where it makes every temporary file.
    if (name == nullptr || (flags & SQLITE_OPEN_DELETEONCLOSE) != 0) {
        return real->xOpen(real, name, file, flags, out_flags);
    }
    auto* view = reinterpret_cast<ViewFile*>(file);
    view->base.pMethods = nullptr;
    view->look = nullptr;
    view->real = reinterpret_cast<sqlite3_file*>(view + 1);
    view->real->pMethods = nullptr;
    // The main file alone: a journal or a log of its own would be a write.
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0) {
        return SQLITE_CANTOPEN;
    }
    const int read_only =
        (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    const int rc = real->xOpen(real, name, view->real, read_only, nullptr);
    if (rc != SQLITE_OK) {
        if (view->real->pMethods != nullptr) {
            view->real->pMethods->xClose(view->real);
            view->real->pMethods = nullptr;
        }
        return rc;
    }
    view->look = new Look;
    view->look->name = name;
    view->base.pMethods = &view_methods;
    // A connection that may change pages in memory is told it may write:
    // every write that would reach the file is still refused.
    if (out_flags != nullptr) {
        *out_flags = (flags & SQLITE_OPEN_READWRITE) != 0 ? flags : read_only;
    }
    return SQLITE_OK;
}

} // namespace

bool view_registered() {
    static sqlite3_vfs vfs{};
    static const bool registered = [] {
        // Finding a file system initialises SQLite: the shared settings come
        // first, or a "file:" name would be read as a URI from then on.
        configure_once();
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        if (real == nullptr) {
            return false;
        }
        vfs.iVersion = 1;
        vfs.szOsFile = static_cast<int>(sizeof(ViewFile)) + real->szOsFile;
        vfs.mxPathname = real->mxPathname;
        vfs.zName = view_vfs_name;
        vfs.pAppData = real;
        vfs.xOpen = view_open;
        vfs.xDelete = [](sqlite3_vfs* self, const char* name, int sync) {
            // Only a temporary file of the default file system is ever
            // deleted through the view.
            const std::string_view file = name;
            if (file.ends_with("-wal") || file.ends_with("-journal") || file.ends_with("-shm")) {
                return SQLITE_IOERR_DELETE;
            }
            return real_vfs(self)->xDelete(real_vfs(self), name, sync);
        };
        // The journal and the log are the view's to read: SQLite never
        // opens them (to roll one back or to recover the other).
        vfs.xAccess = [](sqlite3_vfs* self, const char* name, int flags, int* out) {
            const std::string_view file = name;
            if (file.ends_with("-wal") || file.ends_with("-journal") || file.ends_with("-shm")) {
                *out = 0;
                return SQLITE_OK;
            }
            return real_vfs(self)->xAccess(real_vfs(self), name, flags, out);
        };
        vfs.xFullPathname = [](sqlite3_vfs* self, const char* name, int size, char* out) {
            return real_vfs(self)->xFullPathname(real_vfs(self), name, size, out);
        };
        vfs.xDlOpen = nullptr;
        vfs.xDlError = nullptr;
        vfs.xDlSym = nullptr;
        vfs.xDlClose = nullptr;
        vfs.xRandomness = [](sqlite3_vfs* self, int size, char* out) {
            return real_vfs(self)->xRandomness(real_vfs(self), size, out);
        };
        vfs.xSleep = [](sqlite3_vfs* self, int microseconds) {
            return real_vfs(self)->xSleep(real_vfs(self), microseconds);
        };
        vfs.xCurrentTime = [](sqlite3_vfs* self, double* now) {
            return real_vfs(self)->xCurrentTime(real_vfs(self), now);
        };
        vfs.xGetLastError = [](sqlite3_vfs* self, int size, char* out) {
            return real_vfs(self)->xGetLastError(real_vfs(self), size, out);
        };
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return registered;
}

std::expected<Connection, Error> open_view(const std::filesystem::path& file, bool may_change) {
    if (!view_registered()) {
        return std::unexpected(Error{SQLITE_CANTOPEN, "the database view is not available"});
    }
    const int flags = may_change ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    auto connection = Connection::open(file, flags, view_vfs_name);
    if (!connection) {
        return connection;
    }
    if (may_change) {
        if (auto set = connection->execute("PRAGMA journal_mode = MEMORY; PRAGMA cache_spill = 0");
            !set) {
            return std::unexpected(set.error());
        }
    }
    return connection;
}

} // namespace tavelark::core::sqlite
