// A failing disk for tests, preloaded into a program (LD_PRELOAD) that uses
// SQLite. The library registers a VFS named "iofault" as the default,
// wrapping "unix", when the program opens its first connection, and makes
// one kind of I/O call fail:
//
//   IOFAULT_KIND     read | write | full | sync | dirsync | truncate | fstat |
//                    lock | delete | open
//   IOFAULT_AT       the number (from 1) of the call of that kind that fails;
//                    0 or unset: none fails, the calls are only counted
//   IOFAULT_PERSIST  1: every later call of that kind fails too
//   IOFAULT_TIMES    this many calls from IOFAULT_AT on fail (1 when unset):
//                    with IOFAULT_AT=1 and lock, a file held by another
//                    program until then and released afterwards
//   IOFAULT_ROOT     only files under this folder count (all when unset)
//   IOFAULT_COUNT    a file that receives, at the program's end, how many
//                    calls of each kind it made ("read 12" lines)
//
// The failures are those of a real disk as SQLite reports them:
// SQLITE_IOERR_READ, SQLITE_IOERR_WRITE, SQLITE_FULL after half of the write
// reached the file (full), SQLITE_IOERR_FSYNC, SQLITE_IOERR_DIR_FSYNC after
// the file was deleted (dirsync: a deletion that syncs its folder, as the
// commit of a rollback journal with synchronous=EXTRA does),
// SQLITE_IOERR_TRUNCATE, SQLITE_IOERR_FSTAT, SQLITE_IOERR_LOCK,
// SQLITE_IOERR_DELETE with the file left in place, SQLITE_CANTOPEN.

#include <sqlite3.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

enum Kind { Read, Write, Full, Sync, DirSync, Truncate, Fstat, Lock, Delete, Open, KindCount };
const char *const kindNames[KindCount] = {"read", "write", "full", "sync", "dirsync",
                                          "truncate", "fstat", "lock", "delete", "open"};

struct State
{
    int kind = -1;
    long long at = 0;
    bool persist = false;
    long long times = 1;
    std::string root;
    std::string countFile;
    std::atomic<long long> calls[KindCount] = {};
};

State &state()
{
    static State s;
    return s;
}

bool watched(const char *path)
{
    const State &s = state();
    if (s.root.empty())
        return true;
    if (!path)
        return false;
    return std::strncmp(path, s.root.c_str(), s.root.size()) == 0;
}

// Counts a call of `kind` (a write counts as both write and full) and says
// whether it fails.
bool fails(Kind kind)
{
    State &s = state();
    const long long n = ++s.calls[kind];
    if (kind == Write)
        ++s.calls[Full];
    const Kind chosen = Kind(s.kind);
    if (s.at <= 0)
        return false;
    long long number = n;
    if (chosen == Full && kind == Write)
        number = s.calls[Full];
    else if (chosen != kind)
        return false;
    return s.persist ? number >= s.at : number >= s.at && number < s.at + s.times;
}

sqlite3_vfs *unixVfs = nullptr;
sqlite3_vfs iofaultVfs;

struct WrappedFile
{
    sqlite3_file base;
    sqlite3_file *real;
    bool watched;
};

sqlite3_file *realOf(sqlite3_file *f) { return reinterpret_cast<WrappedFile *>(f)->real; }
bool isWatched(sqlite3_file *f) { return reinterpret_cast<WrappedFile *>(f)->watched; }

int xClose(sqlite3_file *f)
{
    sqlite3_file *real = realOf(f);
    return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}

int xRead(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
    if (isWatched(f) && fails(Read))
        return SQLITE_IOERR_READ;
    return realOf(f)->pMethods->xRead(realOf(f), buffer, amount, offset);
}

int xWrite(sqlite3_file *f, const void *buffer, int amount, sqlite3_int64 offset)
{
    if (isWatched(f) && fails(Write)) {
        if (state().kind == Full) {
            realOf(f)->pMethods->xWrite(realOf(f), buffer, amount / 2, offset);
            return SQLITE_FULL;
        }
        return SQLITE_IOERR_WRITE;
    }
    return realOf(f)->pMethods->xWrite(realOf(f), buffer, amount, offset);
}

int xTruncate(sqlite3_file *f, sqlite3_int64 size)
{
    if (isWatched(f) && fails(Truncate))
        return SQLITE_IOERR_TRUNCATE;
    return realOf(f)->pMethods->xTruncate(realOf(f), size);
}

int xSync(sqlite3_file *f, int flags)
{
    if (isWatched(f) && fails(Sync))
        return SQLITE_IOERR_FSYNC;
    return realOf(f)->pMethods->xSync(realOf(f), flags);
}

int xFileSize(sqlite3_file *f, sqlite3_int64 *size)
{
    if (isWatched(f) && fails(Fstat))
        return SQLITE_IOERR_FSTAT;
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
}

int xLock(sqlite3_file *f, int level)
{
    if (isWatched(f) && fails(Lock))
        return SQLITE_IOERR_LOCK;
    return realOf(f)->pMethods->xLock(realOf(f), level);
}

int xUnlock(sqlite3_file *f, int level) { return realOf(f)->pMethods->xUnlock(realOf(f), level); }
int xCheckReservedLock(sqlite3_file *f, int *out) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); }
int xFileControl(sqlite3_file *f, int op, void *arg) { return realOf(f)->pMethods->xFileControl(realOf(f), op, arg); }
int xSectorSize(sqlite3_file *f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int xDeviceCharacteristics(sqlite3_file *f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int xShmMap(sqlite3_file *f, int page, int size, int extend, void volatile **out)
{
    return realOf(f)->pMethods->xShmMap(realOf(f), page, size, extend, out);
}
int xShmLock(sqlite3_file *f, int offset, int n, int flags) { return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags); }
void xShmBarrier(sqlite3_file *f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int xShmUnmap(sqlite3_file *f, int deleteFlag) { return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag); }

const sqlite3_io_methods wrappedMethods = {
    2, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock,
    xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap,
    nullptr, nullptr};

int xOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *outFlags)
{
    WrappedFile *w = reinterpret_cast<WrappedFile *>(f);
    w->real = reinterpret_cast<sqlite3_file *>(w + 1);
    w->watched = watched(name);
    w->base.pMethods = nullptr;
    if (w->watched && fails(Open))
        return SQLITE_CANTOPEN;
    const int rc = unixVfs->xOpen(unixVfs, name, w->real, flags, outFlags);
    if (w->real->pMethods)
        w->base.pMethods = &wrappedMethods;
    return rc;
}

int xDelete(sqlite3_vfs *, const char *name, int dirSync)
{
    if (watched(name)) {
        if (fails(Delete))
            return SQLITE_IOERR_DELETE;
        if (dirSync && fails(DirSync)) {
            const int rc = unixVfs->xDelete(unixVfs, name, 0);
            return rc == SQLITE_OK ? SQLITE_IOERR_DIR_FSYNC : rc;
        }
    }
    return unixVfs->xDelete(unixVfs, name, dirSync);
}

int xAccess(sqlite3_vfs *, const char *name, int flags, int *out) { return unixVfs->xAccess(unixVfs, name, flags, out); }
int xFullPathname(sqlite3_vfs *, const char *name, int n, char *out) { return unixVfs->xFullPathname(unixVfs, name, n, out); }
void *xDlOpen(sqlite3_vfs *, const char *name) { return unixVfs->xDlOpen(unixVfs, name); }
void xDlError(sqlite3_vfs *, int n, char *out) { unixVfs->xDlError(unixVfs, n, out); }
void (*xDlSym(sqlite3_vfs *, void *handle, const char *symbol))(void) { return unixVfs->xDlSym(unixVfs, handle, symbol); }
void xDlClose(sqlite3_vfs *, void *handle) { unixVfs->xDlClose(unixVfs, handle); }
int xRandomness(sqlite3_vfs *, int n, char *out) { return unixVfs->xRandomness(unixVfs, n, out); }
int xSleep(sqlite3_vfs *, int microseconds) { return unixVfs->xSleep(unixVfs, microseconds); }
int xCurrentTime(sqlite3_vfs *, double *out) { return unixVfs->xCurrentTime(unixVfs, out); }
int xGetLastError(sqlite3_vfs *, int n, char *out) { return unixVfs->xGetLastError(unixVfs, n, out); }
int xCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out) { return unixVfs->xCurrentTimeInt64(unixVfs, out); }

void atExit()
{
    const State &s = state();
    if (s.countFile.empty())
        return;
    if (FILE *f = std::fopen(s.countFile.c_str(), "w")) {
        for (int k = 0; k < KindCount; ++k)
            std::fprintf(f, "%s %lld\n", kindNames[k], s.calls[k].load());
        std::fclose(f);
    }
}

__attribute__((constructor)) void install()
{
    State &s = state();
    if (const char *kind = std::getenv("IOFAULT_KIND")) {
        for (int k = 0; k < KindCount; ++k) {
            if (std::strcmp(kind, kindNames[k]) == 0)
                s.kind = k;
        }
    }
    if (const char *at = std::getenv("IOFAULT_AT"))
        s.at = std::atoll(at);
    if (s.kind < 0)
        s.at = 0;
    const char *persist = std::getenv("IOFAULT_PERSIST");
    s.persist = persist && std::strcmp(persist, "1") == 0;
    if (const char *times = std::getenv("IOFAULT_TIMES"))
        s.times = std::max(1LL, std::atoll(times));
    if (const char *root = std::getenv("IOFAULT_ROOT")) {
        char resolved[PATH_MAX];
        s.root = realpath(root, resolved) ? resolved : root;
    }
    if (const char *count = std::getenv("IOFAULT_COUNT"))
        s.countFile = count;
    std::atexit(atExit);
}

void registerVfsOnce()
{
    unixVfs = sqlite3_vfs_find("unix");
    if (!unixVfs) {
        std::fprintf(stderr, "iofault: SQLite has no \"unix\" VFS to wrap\n");
        ::_exit(98);
    }
    iofaultVfs = *unixVfs;
    iofaultVfs.iVersion = std::min(unixVfs->iVersion, 2);
    iofaultVfs.szOsFile = int(sizeof(WrappedFile)) + unixVfs->szOsFile;
    iofaultVfs.zName = "iofault";
    iofaultVfs.pNext = nullptr;
    iofaultVfs.pAppData = nullptr;
    iofaultVfs.xOpen = xOpen;
    iofaultVfs.xDelete = xDelete;
    iofaultVfs.xAccess = xAccess;
    iofaultVfs.xFullPathname = xFullPathname;
    iofaultVfs.xDlOpen = xDlOpen;
    iofaultVfs.xDlError = xDlError;
    iofaultVfs.xDlSym = xDlSym;
    iofaultVfs.xDlClose = xDlClose;
    iofaultVfs.xRandomness = xRandomness;
    iofaultVfs.xSleep = xSleep;
    iofaultVfs.xCurrentTime = xCurrentTime;
    iofaultVfs.xGetLastError = xGetLastError;
    iofaultVfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    iofaultVfs.xSetSystemCall = nullptr;
    iofaultVfs.xGetSystemCall = nullptr;
    iofaultVfs.xNextSystemCall = nullptr;
    sqlite3_vfs_register(&iofaultVfs, 1);
}

// Before the program's first connection, not in the constructor: that would
// initialise SQLite before a program configures it.
void registerVfs()
{
    static std::once_flag once;
    std::call_once(once, registerVfsOnce);
}

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int sqlite3_open_v2(const char *file, sqlite3 **db, int flags,
                                                           const char *vfs)
{
    using Fn = int (*)(const char *, sqlite3 **, int, const char *);
    static const Fn real = next<Fn>("sqlite3_open_v2");
    registerVfs();
    return real(file, db, flags, vfs);
}

__attribute__((visibility("default"))) int sqlite3_open(const char *file, sqlite3 **db)
{
    using Fn = int (*)(const char *, sqlite3 **);
    static const Fn real = next<Fn>("sqlite3_open");
    registerVfs();
    return real(file, db);
}

__attribute__((visibility("default"))) int sqlite3_open16(const void *file, sqlite3 **db)
{
    using Fn = int (*)(const void *, sqlite3 **);
    static const Fn real = next<Fn>("sqlite3_open16");
    registerVfs();
    return real(file, db);
}

} // extern "C"
