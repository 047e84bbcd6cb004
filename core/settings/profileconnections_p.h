#ifndef CORE_PROFILECONNECTIONS_P_H
#define CORE_PROFILECONNECTIONS_P_H

// Internal to Core: the connections of the settings store and what each
// thread keeps for each store.

#include "profile_p.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

// What one thread keeps for one store (see invariant 7 in profile_p.h).
struct ProfileThreadSlot
{
    quint64 serial = 0;
    std::weak_ptr<const int> alive;
    // Set on the thread that built the store, the one thread that uses its
    // registered connections. Kept in the thread's own storage, so it ends
    // with the thread: a later thread never inherits it, also when the
    // system hands it the ended thread's identifiers (glibc reuses
    // std::thread::id values, a QThreadPool deletes its QThread objects and
    // a new one may take the same address).
    bool ownsConnections = false;
    quint64 generation = 0;   // of `snapshot`; 0: none read yet
    std::shared_ptr<const ProfileSnapshot> snapshot;
    QString clones[ProfilePrivate::ConnectionCount];   // this thread's connections
    qint64 dataVersion = -1;   // of this thread's store connection at its last reload
    quint64 fileReplacements = 0;   // ProfilePrivate::fileReplacements its store connection followed
    QString lastError;
};

// The calling thread's state for store d, made on first use; on the way it
// lets go of what the thread kept for stores that are gone.
ProfileThreadSlot &profileThreadSlot(const ProfilePrivate &d);
// Drops the calling thread's state for the store with this serial number,
// its connection clones included. Does nothing once the thread's state is
// gone (a static store destroyed at exit).
void forgetProfileThreadSlot(quint64 serial);

// Registers and opens a named SQLite connection with synchronous=EXTRA;
// returns it whether or not opening worked (invalid once Qt's registry of
// connections is gone at exit). The file is opened for reading and writing
// but never created: a missing file fails to open.
QSqlDatabase openProfileConnection(const QString &name, const QString &fileName);
// The file name a connection of openProfileConnection() was given.
QString profileFileName(const QSqlDatabase &db);
// The connection `which` of store d for the calling thread: the registered
// one on the thread that built the store, elsewhere this thread's clone of
// it. logReopen lets Qt log a failure to reopen a closed connection.
QSqlDatabase profileConnectionFor(const ProfilePrivate &d, ProfilePrivate::Connection which, bool logReopen);
// Before a write that will commit on db: a connection opened while another
// program held its file may still lack synchronous=EXTRA (it is set without
// waiting then); this sets it, waiting within the busy time-out. Returns the
// error when that fails (the file is still held): the caller must not write,
// since its commit would not survive a power cut.
QSqlError makeDurableForWrite(const QSqlDatabase &db);
// Whether another file is at the connection's file name now than the one
// the connection opened: the file was replaced (restored from a backup, for
// example) while the program ran. False while no file is at the name, and
// where the system does not tell files apart (Windows, which does not let
// an open file be replaced).
bool profileFileReplaced(const QSqlDatabase &db);
// Closes the connection and opens it again, on the file now at its name and
// made durable like every connection. Only on the thread that uses it, with
// no query of it active. Returns whether it is open.
bool reopenProfileConnection(QSqlDatabase db);
// Removes a connection registration of a store that is destroyed (nothing
// once Qt's registry of connections is gone at exit).
void removeProfileConnection(const QString &name);

#endif // CORE_PROFILECONNECTIONS_P_H
