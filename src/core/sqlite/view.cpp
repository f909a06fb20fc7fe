#include "core/sqlite/view.hpp"

#include <sqlite3.h>

#include <string_view>

namespace tavelark::core::sqlite {

namespace {

// A database file in WAL mode whose log is not there (the state a store is
// left in when its last connection closes) read where it lies, page by
// page, as a file of the rollback journal: bytes 18 and 19 of its header
// read as 1, so that the reader neither needs nor makes a "-wal" or "-shm"
// beside it. Nothing but the main file is opened, and every write is
// refused: the view reads, and costs the memory of the pages it reads.
struct ViewFile {
    sqlite3_file base;
    /// The default file system's file, in the memory after this one.
    sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* file) {
    return reinterpret_cast<ViewFile*>(file)->real;
}

int view_close(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}

int view_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = real_of(file);
    const int rc = real->pMethods->xRead(real, buffer, amount, offset);
    if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) {
        for (const sqlite3_int64 at : {sqlite3_int64{18}, sqlite3_int64{19}}) {
            if (at >= offset && at < offset + amount) {
                static_cast<unsigned char*>(buffer)[at - offset] = 1;
            }
        }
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
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFileSize(real, size);
}

int view_lock(sqlite3_file* file, int level) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xLock(real, level);
}

int view_unlock(sqlite3_file* file, int level) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xUnlock(real, level);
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
    auto* view = reinterpret_cast<ViewFile*>(file);
    view->base.pMethods = nullptr;
    view->real = reinterpret_cast<sqlite3_file*>(view + 1);
    view->real->pMethods = nullptr;
    // The main file alone: a journal, a log or a temporary file would be
    // a write.
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0) {
        return SQLITE_CANTOPEN;
    }
    const int read_only =
        (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    sqlite3_vfs* real = real_vfs(vfs);
    const int rc = real->xOpen(real, name, view->real, read_only, out_flags);
    if (rc == SQLITE_OK) {
        view->base.pMethods = &view_methods;
    } else if (view->real->pMethods != nullptr) {
        view->real->pMethods->xClose(view->real);
        view->real->pMethods = nullptr;
    }
    return rc;
}

} // namespace

bool view_registered() {
    static sqlite3_vfs vfs{};
    static const bool registered = [] {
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
        vfs.xDelete = [](sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; };
        // The main file alone is read: a log or journal that another
        // connection makes meanwhile is not there for the view (SQLite
        // would open it), and a checkpoint into the file is caught by the
        // look that follows.
        vfs.xAccess = [](sqlite3_vfs* self, const char* name, int flags, int* out) {
            const std::string_view file = name;
            if (file.ends_with("-wal") || file.ends_with("-journal")) {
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

} // namespace tavelark::core::sqlite
