#include "profileconnections_p.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include <optional>
#include <vector>

namespace {

const auto sqliteDriver = QStringLiteral("QSQLITE");

// Qt's registry of named connections is a global static of QtSql, destroyed
// while the process exits. Threads may outlive it: a pool thread still
// winding down when main() returns runs its thread_local destructors (which
// remove its connection clones) during or after that, and a task still
// running may ask for a connection. Every access to the registry therefore
// goes through withRegistry(), which runs it only while the registry lives.
// The lock and the flag are trivially destructible, so they outlive every
// other static.
std::mutex registryLock;
bool registryGone = false;   // guarded by registryLock

struct RegistryWatch
{
    ~RegistryWatch()
    {
        std::lock_guard locker(registryLock);
        registryGone = true;
    }
};

// Called after each access, so the watch is made right after the first one,
// which made the registry if it did not exist yet: exit destroys the watch
// first, and from then on no access starts (the registry's destruction
// cannot overtake one under way, which holds registryLock).
void watchRegistry()
{
    static RegistryWatch watch;
}

// Runs access (a call into the registry) unless the registry is gone;
// returns whether it ran.
template <typename Access>
bool withRegistry(Access &&access)
{
    std::lock_guard locker(registryLock);
    if (registryGone)
        return false;
    access();
    watchRegistry();
    return true;
}

// Every connection Core opens: a commit is durable once SQLite reports it,
// also across a power cut (in rollback-journal mode FULL does not sync the
// folder after the journal's deletion, which is the commit; EXTRA does).
// The pragma reads the schema, so it must wait while another program holds
// the file: it is tried without waiting, and a connection where it did not
// take is tried again each time it is handed out.
bool trySynchronousExtra(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    qint64 timeout = 5000;
    if (query.exec(QStringLiteral("pragma busy_timeout")) && query.next())
        timeout = query.value(0).toLongLong();
    query.exec(QStringLiteral("pragma busy_timeout=0"));
    const bool done = query.exec(QStringLiteral("pragma synchronous=extra"));
    query.exec(QStringLiteral("pragma busy_timeout=%1").arg(timeout));
    return done;
}

std::mutex pendingLock;
std::atomic<bool> anyPending{false};

// Connection names still without the pragma. Never destroyed: a thread that
// ends while the process exits may still drop its names.
QSet<QString> &pendingDurable()
{
    static auto *const names = new QSet<QString>;
    return *names;
}

void makeDurable(const QSqlDatabase &db)
{
    if (trySynchronousExtra(db))
        return;
    std::lock_guard locker(pendingLock);
    pendingDurable().insert(db.connectionName());
    anyPending.store(true, std::memory_order_release);
}

// Called with every connection handed out or used by the store.
void keepDurable(const QSqlDatabase &db)
{
    if (!anyPending.load(std::memory_order_acquire) || !db.isOpen())
        return;
    std::lock_guard locker(pendingLock);
    if (pendingDurable().contains(db.connectionName()) && trySynchronousExtra(db)) {
        pendingDurable().remove(db.connectionName());
        anyPending.store(!pendingDurable().isEmpty(), std::memory_order_release);
    }
}

// Which file a name stands for: two names with the same identity are one
// file, and a name whose identity changed was given to another file.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;

    bool operator==(const FileIdentity &other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }
};

// None when no file is at the name, or the system does not tell files apart.
std::optional<FileIdentity> fileIdentity(const QString &fileName)
{
#ifdef Q_OS_UNIX
    struct stat st;
    if (::stat(QFile::encodeName(fileName).constData(), &st) != 0)
        return std::nullopt;
    return FileIdentity{quint64(st.st_dev), quint64(st.st_ino)};
#else
    Q_UNUSED(fileName);
    return std::nullopt;
#endif
}

std::mutex openedFilesLock;

// The file each open connection opened, by connection name. Never
// destroyed, like pendingDurable().
QHash<QString, FileIdentity> &openedFiles()
{
    static auto *const files = new QHash<QString, FileIdentity>;
    return *files;
}

// Called right after a connection opened its file (SQLite opens it in the
// open call itself).
void rememberOpenedFile(const QSqlDatabase &db)
{
    const std::optional<FileIdentity> identity = fileIdentity(profileFileName(db));
    std::lock_guard locker(openedFilesLock);
    if (identity)
        openedFiles().insert(db.connectionName(), *identity);
    else
        openedFiles().remove(db.connectionName());
}

void forgetOpenedFile(const QString &name)
{
    std::lock_guard locker(openedFilesLock);
    openedFiles().remove(name);
}

} // namespace

QSqlError makeDurableForWrite(const QSqlDatabase &db)
{
    if (!anyPending.load(std::memory_order_acquire))
        return {};
    {
        std::lock_guard locker(pendingLock);
        if (!pendingDurable().contains(db.connectionName()))
            return {};
    }
    // The write that follows needs the file too, so waiting for it here
    // within the connection's busy time-out costs that write nothing.
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("pragma synchronous=extra")))
        return query.lastError();
    std::lock_guard locker(pendingLock);
    pendingDurable().remove(db.connectionName());
    anyPending.store(!pendingDurable().isEmpty(), std::memory_order_release);
    return {};
}

namespace {

bool openDurable(QSqlDatabase &db)
{
    if (!db.open())
        return false;
    rememberOpenedFile(db);
    makeDurable(db);
    return true;
}

// Looks a connection up and reopens it if someone closed it; logReopen
// logs a failure to reopen, as QSqlDatabase::database() does (what the
// application's getters want). An invalid connection once the registry is
// gone.
QSqlDatabase openedConnection(const QString &name, bool logReopen)
{
    QSqlDatabase db;
    withRegistry([&] { db = QSqlDatabase::database(name, false); });
    if (db.isValid() && !db.isOpen() && !openDurable(db) && logReopen)
        qWarning("QSqlDatabasePrivate::database: unable to open database: %s",
                 qUtf8Printable(db.lastError().text()));
    return db;
}

void removeConnection(const QString &name)
{
    withRegistry([&] { QSqlDatabase::removeDatabase(name); });
    forgetOpenedFile(name);
}

void forgetPending(const QString &name)
{
    if (!anyPending.load(std::memory_order_acquire))
        return;
    std::lock_guard locker(pendingLock);
    pendingDurable().remove(name);
    anyPending.store(!pendingDurable().isEmpty(), std::memory_order_release);
}

// True from the first use of a thread's state until it is destroyed at the
// thread's end; a store destroyed after that (a static one at exit) must not
// touch the state any more.
thread_local bool threadStateAlive = false;

class ThreadState
{
public:
    ThreadState() { threadStateAlive = true; }
    ~ThreadState()
    {
        threadStateAlive = false;
        for (const auto &slot : m_slots)
            dropClones(*slot);
    }

    ProfileThreadSlot &slotFor(const ProfilePrivate &d)
    {
        if (m_last && m_last->serial == d.serial)
            return *m_last;
        for (const auto &slot : m_slots) {
            if (slot->serial == d.serial)
                return *(m_last = slot.get());
        }
        // A store this thread has not used yet: first let go of what it
        // kept for stores that are gone.
        forget([](const ProfileThreadSlot &slot) { return slot.alive.expired(); });
        auto slot = std::make_unique<ProfileThreadSlot>();
        slot->serial = d.serial;
        slot->alive = d.alive;
        m_slots.push_back(std::move(slot));
        return *(m_last = m_slots.back().get());
    }

    void forget(quint64 serial)
    {
        forget([serial](const ProfileThreadSlot &slot) { return slot.serial == serial; });
    }

private:
    template <typename Predicate>
    void forget(Predicate gone)
    {
        for (auto it = m_slots.begin(); it != m_slots.end();) {
            if (gone(**it)) {
                dropClones(**it);
                if (m_last == it->get())
                    m_last = nullptr;
                it = m_slots.erase(it);
            } else {
                ++it;
            }
        }
    }

    static void dropClones(ProfileThreadSlot &slot)
    {
        for (QString &name : slot.clones) {
            if (!name.isEmpty())
                removeConnection(name);
            forgetPending(name);
            name.clear();
        }
    }

    std::vector<std::unique_ptr<ProfileThreadSlot>> m_slots;
    ProfileThreadSlot *m_last = nullptr;
};

thread_local ThreadState threadState;

} // namespace

QSqlDatabase openProfileConnection(const QString &name, const QString &fileName)
{
    QSqlDatabase db;
    if (!withRegistry([&] { db = QSqlDatabase::addDatabase(sqliteDriver, name); }))
        return db;
    // By URI with mode=rw: SQLite opens the file for reading and writing
    // but never creates it, so a missing file stays missing (and is said
    // to be missing) instead of turning into an empty database.
    db.setDatabaseName(QUrl::fromLocalFile(fileName).toString(QUrl::FullyEncoded)
                       + QLatin1String("?mode=rw"));
    db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI"));
    openDurable(db);
    return db;
}

QString profileFileName(const QSqlDatabase &db)
{
    const QString name = db.databaseName();
    if (!name.startsWith(QLatin1String("file:")))
        return name;
    return QUrl(name).toLocalFile();
}

QSqlDatabase profileConnectionFor(const ProfilePrivate &d, ProfilePrivate::Connection which, bool logReopen)
{
    QSqlDatabase db;
    ProfileThreadSlot &slot = profileThreadSlot(d);
    if (slot.ownsConnections) {
        db = openedConnection(d.names[which], logReopen);
    } else {
        // Any other thread, also one that took over the identifiers of the
        // store's thread after it ended, works on clones of its own; the
        // connections registered by a thread that ended are never handed
        // out, since Qt refuses them on any other thread.
        QString &name = slot.clones[which];
        if (name.isEmpty()) {
            static std::atomic<quint64> serial{0};
            const QString cloneName = QStringLiteral("%1/thread-%2").arg(d.names[which]).arg(++serial);
            if (withRegistry([&] { db = QSqlDatabase::cloneDatabase(d.names[which], cloneName); })
                && db.isValid()) {
                name = cloneName;
                openDurable(db);
            }
        } else {
            db = openedConnection(name, false);
        }
    }
    keepDurable(db);
    return db;
}

ProfileThreadSlot &profileThreadSlot(const ProfilePrivate &d)
{
    return threadState.slotFor(d);
}

void forgetProfileThreadSlot(quint64 serial)
{
    if (threadStateAlive)
        threadState.forget(serial);
}

void removeProfileConnection(const QString &name)
{
    removeConnection(name);
    forgetPending(name);
}

bool profileFileReplaced(const QSqlDatabase &db)
{
    std::optional<FileIdentity> opened;
    {
        std::lock_guard locker(openedFilesLock);
        const auto it = openedFiles().constFind(db.connectionName());
        if (it != openedFiles().cend())
            opened = *it;
    }
    if (!opened)
        return false;
    const std::optional<FileIdentity> now = fileIdentity(profileFileName(db));
    return now && *now != *opened;
}

bool reopenProfileConnection(QSqlDatabase db)
{
    db.close();
    forgetPending(db.connectionName());   // a new file: made durable afresh
    return openDurable(db);
}
