// A power cut for tests, preloaded into a program (LD_PRELOAD) that uses
// SQLite: dbupdate, a program linking Core, the sqlite3 shell.
//
// The library registers a VFS named "powerloss" as the default, wrapping
// "unix", when the program opens its first connection (sqlite3_open*, which
// it wraps), and wraps a few C library calls. It counts events: every
// write, truncation and sync of a file opened through SQLite, every
// creation, deletion and renaming of a file, every sync of a folder, inside
// POWERLOSS_ROOT (everywhere when it is unset). At event number
// POWERLOSS_CUT, instead of that event, it cuts the power and ends the
// process at once with exit code 99; one more than the number of events
// cuts right after the program's normal end.
//
//  - Data: every write and truncation since the file's last sync (fsync or
//    fdatasync, by SQLite or by the program) is pending. At the cut each
//    pending write is, at random, applied, dropped, or torn (each 512-byte
//    sector of it applied or dropped on its own); each pending truncation is
//    applied or dropped. A sync makes the file's pending writes durable.
//  - Names, POWERLOSS_MODEL=strict: the creation of a file (by SQLite),
//    its deletion (unlink) and its renaming (rename, renameat, renameat2)
//    are durable only once their folder has been synced (fsync or fdatasync
//    on a descriptor of the folder, which is also how SQLite's xDelete with
//    dirSync and the first sync of a new journal make theirs durable). At
//    the cut every change of a name that is not durable is undone: a created
//    file disappears, a deleted one comes back (a hard link kept beside it
//    until its deletion is durable), a renamed one gets its old name back
//    and the file it replaced returns. POWERLOSS_MODEL=plain (the default):
//    changes of names are durable at once.
//
// POWERLOSS_SYNC=ignore makes every sync of a file or folder inside the
// root a no-op that reports success, as a disk that ignores flushes, or
// SQLite with synchronous=OFF, would: to show that the test sees losses.
//
// sync() and syncfs() make everything durable. What a program writes or
// creates other than through SQLite (a QFile's writes, a file created with
// open()), or deletes other than with unlink(), is taken as durable at once.
//
// Randomness is seeded by POWERLOSS_SEED. POWERLOSS_COUNT names a file that
// receives the number of events when the process ends normally (to choose
// cut points); POWERLOSS_TRACE names a file that receives one line per
// event. The pending writes are kept in memory, with the bytes they
// replaced, and undone at the cut through a descriptor of the library's own
// on each file, so deleted files are reached too.

#include <sqlite3.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int cutExitCode = 99;
constexpr sqlite3_int64 sectorSize = 512;

// The C library's functions behind the wrapped ones.
using UnlinkFn = int (*)(const char *);
using RenameFn = int (*)(const char *, const char *);
using RenameatFn = int (*)(int, const char *, int, const char *);
using Renameat2Fn = int (*)(int, const char *, int, const char *, unsigned int);
using SyncFn = int (*)(int);
using SyncAllFn = void (*)();

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

UnlinkFn realUnlink() { static const UnlinkFn f = next<UnlinkFn>("unlink"); return f; }
RenameFn realRename() { static const RenameFn f = next<RenameFn>("rename"); return f; }
RenameatFn realRenameat() { static const RenameatFn f = next<RenameatFn>("renameat"); return f; }
Renameat2Fn realRenameat2() { static const Renameat2Fn f = next<Renameat2Fn>("renameat2"); return f; }
SyncFn realFsync() { static const SyncFn f = next<SyncFn>("fsync"); return f; }
SyncFn realFdatasync() { static const SyncFn f = next<SyncFn>("fdatasync"); return f; }
SyncFn realSyncfs() { static const SyncFn f = next<SyncFn>("syncfs"); return f; }
SyncAllFn realSync() { static const SyncAllFn f = next<SyncAllFn>("sync"); return f; }

struct PendingWrite
{
    bool truncation = false;
    sqlite3_int64 offset = 0;       // a write's offset, a truncation's new size
    std::string bytes;              // what a write wrote
    std::string replaced;           // the bytes it overwrote, or the cut-off tail
    sqlite3_int64 sizeBefore = 0;
};

// One file (inode) written through SQLite, with the library's own descriptor.
struct TrackedFile
{
    int fd = -1;
    std::string path;
    int opens = 0;
    std::vector<PendingWrite> pending;
};

struct NameChange
{
    enum Kind { Create, Delete, Rename } kind;
    std::string path;            // created, deleted, or renamed to
    std::string from;            // renamed from
    std::string keep;            // hard link to the deleted or replaced file
    std::set<std::string> folders;   // not yet synced since the change
};

using FileId = std::pair<dev_t, ino_t>;

struct State
{
    std::mutex mutex;
    std::string root;
    bool strict = false;
    bool ignoreSyncs = false;
    long long cutAt = 0;
    long long events = 0;
    std::mt19937_64 random;
    std::string countFile;
    FILE *trace = nullptr;
    std::map<FileId, TrackedFile> files;
    std::vector<NameChange> names;
    long long kept = 0;
};

State &state()
{
    static State *s = new State;   // alive until _exit, never destroyed
    return *s;
}

thread_local bool inVfsSync = false;

std::string absolute(const char *path)
{
    if (!path)
        return std::string();
    if (path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// The folder of a path, with symbolic links resolved (as /proc shows a
// descriptor's path).
std::string folderOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    return realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
}

bool watched(const std::string &path)
{
    const State &s = state();
    if (path.empty())
        return false;
    if (s.root.empty())
        return true;
    const std::string folder = folderOf(path);
    return folder == s.root || folder.compare(0, s.root.size() + 1, s.root + "/") == 0;
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void preadAll(int fd, std::string *out, sqlite3_int64 offset, sqlite3_int64 length)
{
    out->assign(size_t(std::max<sqlite3_int64>(length, 0)), '\0');
    size_t done = 0;
    while (done < out->size()) {
        const ssize_t n = ::pread(fd, &(*out)[done], out->size() - done, off_t(offset) + off_t(done));
        if (n <= 0)
            break;
        done += size_t(n);
    }
    out->resize(done);
}

void pwriteAll(int fd, const char *data, size_t size, sqlite3_int64 offset)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, off_t(offset) + off_t(done));
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

sqlite3_int64 sizeOf(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? sqlite3_int64(st.st_size) : 0;
}

// A hard link beside path that keeps a file's inode while its deletion or
// replacement is not durable.
std::string keepLink(const std::string &path)
{
    State &s = state();
    const std::string keep = folderOf(path) + "/.powerloss-kept-" + std::to_string(::getpid()) + "-"
        + std::to_string(++s.kept);
    return ::link(path.c_str(), keep.c_str()) == 0 ? keep : std::string();
}

// The cut: the pending writes meet their fates, the changes of names that
// are not durable are undone, and the process ends. Called with the mutex
// held.
[[noreturn]] void cut(const std::string &event)
{
    State &s = state();
    long long applied = 0, dropped = 0, torn = 0, undone = 0;
    for (auto &[id, file] : s.files) {
        if (file.pending.empty())
            continue;
        // Back to the durable content, newest change first ...
        for (auto w = file.pending.rbegin(); w != file.pending.rend(); ++w) {
            if (w->truncation) {
                if (::ftruncate(file.fd, off_t(w->sizeBefore)) != 0) {}
                pwriteAll(file.fd, w->replaced.data(), w->replaced.size(), w->offset);
            } else {
                pwriteAll(file.fd, w->replaced.data(), w->replaced.size(), w->offset);
                if (::ftruncate(file.fd, off_t(w->sizeBefore)) != 0) {}
            }
        }
        // ... then each change, oldest first, applied, dropped or torn.
        for (const PendingWrite &w : file.pending) {
            if (w.truncation) {
                if (s.random() % 2) {
                    if (::ftruncate(file.fd, off_t(w.offset)) != 0) {}
                    ++applied;
                } else {
                    ++dropped;
                }
                continue;
            }
            switch (s.random() % 3) {
            case 0:
                pwriteAll(file.fd, w.bytes.data(), w.bytes.size(), w.offset);
                ++applied;
                break;
            case 1:
                ++dropped;
                break;
            default: {
                ++torn;
                sqlite3_int64 at = w.offset;
                const sqlite3_int64 end = w.offset + sqlite3_int64(w.bytes.size());
                while (at < end) {
                    const sqlite3_int64 sectorEnd = std::min(end, (at / sectorSize + 1) * sectorSize);
                    if (s.random() % 2)
                        pwriteAll(file.fd, w.bytes.data() + (at - w.offset), size_t(sectorEnd - at), at);
                    at = sectorEnd;
                }
            }
            }
        }
    }
    for (auto c = s.names.rbegin(); c != s.names.rend(); ++c) {
        ++undone;
        switch (c->kind) {
        case NameChange::Create:
            realUnlink()(c->path.c_str());
            break;
        case NameChange::Delete:
            if (!c->keep.empty())
                realRename()(c->keep.c_str(), c->path.c_str());
            break;
        case NameChange::Rename:
            realRename()(c->path.c_str(), c->from.c_str());
            if (!c->keep.empty())
                realRename()(c->keep.c_str(), c->path.c_str());
            break;
        }
    }
    std::fprintf(stderr, "powerloss: power cut at event %lld (%s): %lld pending writes applied, %lld dropped, "
                         "%lld torn; %lld changes of names undone\n",
                 s.events + 1, event.c_str(), applied, dropped, torn, undone);
    std::fflush(stderr);
    ::_exit(cutExitCode);
}

// Counts an event; at the chosen one, cuts instead. Called with the mutex held.
void event(const char *what, const std::string &path)
{
    State &s = state();
    const std::string text = path.empty() ? std::string(what) : std::string(what) + " " + path;
    if (s.cutAt > 0 && s.events + 1 == s.cutAt)
        cut(text);
    ++s.events;
    if (s.trace)
        std::fprintf(s.trace, "%lld %s\n", s.events, text.c_str());
}

// A folder was synced: the changes of names in it are durable.
void folderSynced(const std::string &folder)
{
    State &s = state();
    for (auto c = s.names.begin(); c != s.names.end();) {
        c->folders.erase(folder);
        if (c->folders.empty()) {
            if (!c->keep.empty())
                realUnlink()(c->keep.c_str());
            c = s.names.erase(c);
        } else {
            ++c;
        }
    }
}

void forgetIfUnused(const FileId &id);

// sync() or syncfs(): every pending write and change of names is durable.
void everythingSynced()
{
    State &s = state();
    for (const NameChange &c : s.names) {
        if (!c.keep.empty())
            realUnlink()(c.keep.c_str());
    }
    s.names.clear();
    std::vector<FileId> ids;
    for (auto &[id, file] : s.files) {
        file.pending.clear();
        ids.push_back(id);
    }
    for (const FileId &id : ids)
        forgetIfUnused(id);
}

void forgetIfUnused(const FileId &id)
{
    State &s = state();
    const auto f = s.files.find(id);
    if (f == s.files.end() || f->second.opens > 0)
        return;
    struct stat st;
    // Nothing pending, or nothing left that could come back.
    if (f->second.pending.empty() || (::fstat(f->second.fd, &st) == 0 && st.st_nlink == 0)) {
        ::close(f->second.fd);
        s.files.erase(f);
    }
}

int syncWrapped(int fd, SyncFn real, const char *what)
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return real(fd);
    State &s = state();
    if (S_ISDIR(st.st_mode)) {
        char link[64], target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        const std::string folder = n > 0 ? std::string(target, size_t(n)) : std::string();
        if (folder.empty() || !(folder == s.root || s.root.empty()
                                || folder.compare(0, s.root.size() + 1, s.root + "/") == 0))
            return real(fd);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            event("sync folder", folder);
            if (s.ignoreSyncs)
                return 0;
        }
        const int rc = real(fd);
        if (rc == 0) {
            std::lock_guard<std::mutex> lock(s.mutex);
            folderSynced(folder);
        }
        return rc;
    }
    const FileId id{st.st_dev, st.st_ino};
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto f = s.files.find(id);
        if (f == s.files.end())
            return real(fd);
        if (!inVfsSync)
            event(what, f->second.path);
        if (s.ignoreSyncs)
            return 0;
    }
    const int rc = real(fd);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto f = s.files.find(id);
        if (f != s.files.end())
            f->second.pending.clear();
        forgetIfUnused(id);
    }
    return rc;
}

// ---- the VFS ----

sqlite3_vfs *unixVfs = nullptr;

struct WrappedFile
{
    sqlite3_file base;
    sqlite3_file *real;
    bool tracked;
    FileId id;
};

sqlite3_file *realOf(sqlite3_file *f) { return reinterpret_cast<WrappedFile *>(f)->real; }

int xClose(sqlite3_file *f)
{
    WrappedFile *w = reinterpret_cast<WrappedFile *>(f);
    const int rc = w->real->pMethods ? w->real->pMethods->xClose(w->real) : SQLITE_OK;
    if (w->tracked) {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto t = s.files.find(w->id);
        if (t != s.files.end()) {
            --t->second.opens;
            forgetIfUnused(w->id);
        }
    }
    return rc;
}

int xRead(sqlite3_file *f, void *buffer, int amount, sqlite3_int64 offset)
{
    return realOf(f)->pMethods->xRead(realOf(f), buffer, amount, offset);
}

int xWrite(sqlite3_file *f, const void *buffer, int amount, sqlite3_int64 offset)
{
    WrappedFile *w = reinterpret_cast<WrappedFile *>(f);
    if (!w->tracked)
        return w->real->pMethods->xWrite(w->real, buffer, amount, offset);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    TrackedFile &t = s.files.at(w->id);
    event("write", t.path);
    PendingWrite p;
    p.offset = offset;
    p.bytes.assign(static_cast<const char *>(buffer), size_t(amount));
    p.sizeBefore = sizeOf(t.fd);
    preadAll(t.fd, &p.replaced, offset, std::min<sqlite3_int64>(amount, p.sizeBefore - offset));
    const int rc = w->real->pMethods->xWrite(w->real, buffer, amount, offset);
    if (rc == SQLITE_OK)
        t.pending.push_back(std::move(p));
    return rc;
}

int xTruncate(sqlite3_file *f, sqlite3_int64 size)
{
    WrappedFile *w = reinterpret_cast<WrappedFile *>(f);
    if (!w->tracked)
        return w->real->pMethods->xTruncate(w->real, size);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    TrackedFile &t = s.files.at(w->id);
    event("truncate", t.path);
    PendingWrite p;
    p.truncation = true;
    p.offset = size;
    p.sizeBefore = sizeOf(t.fd);
    preadAll(t.fd, &p.replaced, size, p.sizeBefore - size);
    const int rc = w->real->pMethods->xTruncate(w->real, size);
    if (rc == SQLITE_OK)
        t.pending.push_back(std::move(p));
    return rc;
}

int xSync(sqlite3_file *f, int flags)
{
    WrappedFile *w = reinterpret_cast<WrappedFile *>(f);
    if (w->tracked) {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        event("sync", s.files.at(w->id).path);
        if (s.ignoreSyncs)
            return SQLITE_OK;
    }
    // The file's own fsync/fdatasync inside is seen by the wrapped C library
    // functions (which make its writes durable) but not counted again; a
    // folder sync inside (a new journal) is an event of its own.
    inVfsSync = true;
    const int rc = w->real->pMethods->xSync(w->real, flags);
    inVfsSync = false;
    return rc;
}

int xFileSize(sqlite3_file *f, sqlite3_int64 *size) { return realOf(f)->pMethods->xFileSize(realOf(f), size); }
int xLock(sqlite3_file *f, int level) { return realOf(f)->pMethods->xLock(realOf(f), level); }
int xUnlock(sqlite3_file *f, int level) { return realOf(f)->pMethods->xUnlock(realOf(f), level); }
int xCheckReservedLock(sqlite3_file *f, int *out) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out); }
int xFileControl(sqlite3_file *f, int op, void *arg) { return realOf(f)->pMethods->xFileControl(realOf(f), op, arg); }
int xSectorSize(sqlite3_file *f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int xDeviceCharacteristics(sqlite3_file *f)
{
    return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
int xShmMap(sqlite3_file *f, int page, int size, int extend, void volatile **out)
{
    return realOf(f)->pMethods->xShmMap(realOf(f), page, size, extend, out);
}
int xShmLock(sqlite3_file *f, int offset, int n, int flags)
{
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file *f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int xShmUnmap(sqlite3_file *f, int deleteFlag) { return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag); }

// Version 2: no memory-mapped reads, so every byte read comes through xRead.
const sqlite3_io_methods ioMethods = {
    2, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock,
    xFileControl, xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap,
    nullptr, nullptr};

int xOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *outFlags)
{
    WrappedFile *w = reinterpret_cast<WrappedFile *>(f);
    w->base.pMethods = nullptr;
    w->real = reinterpret_cast<sqlite3_file *>(w + 1);
    w->tracked = false;
    const std::string path = name ? std::string(name) : std::string();
    const bool track = watched(path) && !(flags & SQLITE_OPEN_READONLY);
    State &s = state();
    bool created = false;
    if (track) {
        std::lock_guard<std::mutex> lock(s.mutex);
        created = (flags & SQLITE_OPEN_CREATE) && !exists(path);
        if (created)
            event("create", path);
    }
    // Unlocked: unix's xOpen may delete (a file opened to be deleted on close).
    const int rc = unixVfs->xOpen(unixVfs, name, w->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        w->real->pMethods = nullptr;
        return rc;
    }
    w->base.pMethods = &ioMethods;
    if (!track)
        return rc;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (created && s.strict)
        s.names.push_back({NameChange::Create, path, {}, {}, {folderOf(path)}});
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        return rc;   // not tracked: cannot happen for a file SQLite just opened
    }
    w->id = {st.st_dev, st.st_ino};
    w->tracked = true;
    TrackedFile &t = s.files[w->id];
    if (t.fd < 0) {
        t.fd = fd;
    } else {
        ::close(fd);
    }
    t.path = path;
    ++t.opens;
    return rc;
}

// A deletion through SQLite: unix's xDelete calls unlink() (wrapped below)
// and, with dirSync, syncs the folder (seen by the wrapped fsync/fdatasync).
int xDelete(sqlite3_vfs *, const char *name, int dirSync) { return unixVfs->xDelete(unixVfs, name, dirSync); }
int xAccess(sqlite3_vfs *, const char *name, int flags, int *out) { return unixVfs->xAccess(unixVfs, name, flags, out); }
int xFullPathname(sqlite3_vfs *, const char *name, int n, char *out)
{
    return unixVfs->xFullPathname(unixVfs, name, n, out);
}
void *xDlOpen(sqlite3_vfs *, const char *name) { return unixVfs->xDlOpen(unixVfs, name); }
void xDlError(sqlite3_vfs *, int n, char *out) { unixVfs->xDlError(unixVfs, n, out); }
void (*xDlSym(sqlite3_vfs *, void *handle, const char *symbol))(void)
{
    return unixVfs->xDlSym(unixVfs, handle, symbol);
}
void xDlClose(sqlite3_vfs *, void *handle) { unixVfs->xDlClose(unixVfs, handle); }
int xRandomness(sqlite3_vfs *, int n, char *out) { return unixVfs->xRandomness(unixVfs, n, out); }
int xSleep(sqlite3_vfs *, int microseconds) { return unixVfs->xSleep(unixVfs, microseconds); }
int xCurrentTime(sqlite3_vfs *, double *out) { return unixVfs->xCurrentTime(unixVfs, out); }
int xGetLastError(sqlite3_vfs *, int n, char *out) { return unixVfs->xGetLastError(unixVfs, n, out); }
int xCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out) { return unixVfs->xCurrentTimeInt64(unixVfs, out); }

sqlite3_vfs powerlossVfs;

// A normal end: the cut when it is due right after the last event (the
// program has reported its work done); otherwise the kept links go and the
// count is written.
void atExit()
{
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.cutAt > 0 && s.events + 1 == s.cutAt)
            cut("exit");
        for (const NameChange &c : s.names) {
            if (!c.keep.empty())
                realUnlink()(c.keep.c_str());
        }
        s.names.clear();
    }
    if (s.countFile.empty())
        return;
    if (FILE *f = std::fopen(s.countFile.c_str(), "w")) {
        std::fprintf(f, "%lld\n", s.events);
        std::fclose(f);
    }
}

void registerVfsOnce();

__attribute__((constructor)) void install()
{
    State &s = state();
    if (const char *root = std::getenv("POWERLOSS_ROOT")) {
        char resolved[PATH_MAX];
        s.root = realpath(root, resolved) ? resolved : root;
    }
    const char *model = std::getenv("POWERLOSS_MODEL");
    s.strict = model && std::strcmp(model, "strict") == 0;
    const char *sync = std::getenv("POWERLOSS_SYNC");
    s.ignoreSyncs = sync && std::strcmp(sync, "ignore") == 0;
    if (const char *at = std::getenv("POWERLOSS_CUT"))
        s.cutAt = std::atoll(at);
    const char *seed = std::getenv("POWERLOSS_SEED");
    s.random.seed(seed ? std::strtoull(seed, nullptr, 10) : 1);
    if (const char *count = std::getenv("POWERLOSS_COUNT"))
        s.countFile = count;
    if (const char *trace = std::getenv("POWERLOSS_TRACE"))
        s.trace = std::fopen(trace, "a");
    if (s.trace)
        std::setvbuf(s.trace, nullptr, _IOLBF, 0);
    std::atexit(atExit);
}

// Registers the VFS before the program's first connection: not in the
// constructor, which would initialise SQLite before a program (the sqlite3
// shell) configures it.
void registerVfs()
{
    static std::once_flag once;
    std::call_once(once, registerVfsOnce);
}

void registerVfsOnce()
{
    unixVfs = sqlite3_vfs_find("unix");
    if (!unixVfs) {
        std::fprintf(stderr, "powerloss: SQLite has no \"unix\" VFS to wrap\n");
        ::_exit(cutExitCode + 1);
    }
    powerlossVfs = *unixVfs;
    powerlossVfs.iVersion = std::min(unixVfs->iVersion, 2);
    powerlossVfs.szOsFile = int(sizeof(WrappedFile)) + unixVfs->szOsFile;
    powerlossVfs.zName = "powerloss";
    powerlossVfs.pNext = nullptr;
    powerlossVfs.pAppData = nullptr;
    powerlossVfs.xOpen = xOpen;
    powerlossVfs.xDelete = xDelete;
    powerlossVfs.xAccess = xAccess;
    powerlossVfs.xFullPathname = xFullPathname;
    powerlossVfs.xDlOpen = xDlOpen;
    powerlossVfs.xDlError = xDlError;
    powerlossVfs.xDlSym = xDlSym;
    powerlossVfs.xDlClose = xDlClose;
    powerlossVfs.xRandomness = xRandomness;
    powerlossVfs.xSleep = xSleep;
    powerlossVfs.xCurrentTime = xCurrentTime;
    powerlossVfs.xGetLastError = xGetLastError;
    powerlossVfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    powerlossVfs.xSetSystemCall = nullptr;
    powerlossVfs.xGetSystemCall = nullptr;
    powerlossVfs.xNextSystemCall = nullptr;
    sqlite3_vfs_register(&powerlossVfs, 1);
}

// A rename inside the root: an event, and in the strict model a change of
// names that waits for its folders' sync, with the replaced file kept.
int renameTracked(const char *fromArg, const char *toArg, const std::function<int()> &real)
{
    const std::string from = absolute(fromArg), to = absolute(toArg);
    if (!watched(from) && !watched(to))
        return real();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    event("rename", from + " -> " + to);
    const std::string keep = s.strict && exists(to) ? keepLink(to) : std::string();
    const int rc = real();
    if (rc != 0) {
        if (!keep.empty())
            realUnlink()(keep.c_str());
        return rc;
    }
    if (s.strict)
        s.names.push_back({NameChange::Rename, to, from, keep, {folderOf(from), folderOf(to)}});
    return rc;
}

} // namespace

// ---- the wrapped C library and SQLite functions ----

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

__attribute__((visibility("default"))) int unlink(const char *pathArg)
{
    const std::string path = absolute(pathArg);
    if (!watched(path) || !exists(path))
        return realUnlink()(pathArg);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    event("delete", path);
    const std::string keep = s.strict ? keepLink(path) : std::string();
    struct stat st;
    const bool known = ::stat(path.c_str(), &st) == 0;
    const int rc = realUnlink()(pathArg);
    if (rc != 0) {
        if (!keep.empty())
            realUnlink()(keep.c_str());
        return rc;
    }
    if (s.strict && !keep.empty())
        s.names.push_back({NameChange::Delete, path, {}, keep, {folderOf(path)}});
    if (known)
        forgetIfUnused({st.st_dev, st.st_ino});
    return rc;
}

__attribute__((visibility("default"))) int rename(const char *from, const char *to)
{
    return renameTracked(from, to, [&] { return realRename()(from, to); });
}

__attribute__((visibility("default"))) int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    if (fromDir != AT_FDCWD || toDir != AT_FDCWD)
        return realRenameat()(fromDir, from, toDir, to);
    return renameTracked(from, to, [&] { return realRenameat()(fromDir, from, toDir, to); });
}

__attribute__((visibility("default"))) int renameat2(int fromDir, const char *from, int toDir, const char *to,
                                                     unsigned int flags)
{
    if (fromDir != AT_FDCWD || toDir != AT_FDCWD)
        return realRenameat2()(fromDir, from, toDir, to, flags);
    return renameTracked(from, to, [&] { return realRenameat2()(fromDir, from, toDir, to, flags); });
}

__attribute__((visibility("default"))) int fsync(int fd)
{
    return syncWrapped(fd, realFsync(), "fsync");
}

__attribute__((visibility("default"))) int fdatasync(int fd)
{
    return syncWrapped(fd, realFdatasync(), "fdatasync");
}

__attribute__((visibility("default"))) int syncfs(int fd)
{
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        event("syncfs", std::string());
        if (s.ignoreSyncs)
            return 0;
    }
    const int rc = realSyncfs()(fd);
    if (rc == 0) {
        std::lock_guard<std::mutex> lock(s.mutex);
        everythingSynced();
    }
    return rc;
}

__attribute__((visibility("default"))) void sync()
{
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        event("sync everything", std::string());
        if (s.ignoreSyncs)
            return;
    }
    realSync()();
    std::lock_guard<std::mutex> lock(s.mutex);
    everythingSynced();
}

} // extern "C"
