#ifndef RESTORE_H
#define RESTORE_H

#include <QtCore/QStringList>

// dbupdate --restore: puts copies (FILE.<stamp>.bak, or a FILE.<stamp>.replaced
// of an earlier restore) back in place of the installation's file whose
// name each copy's name begins with: profile.db, data.db or qc.db in the
// current directory.
//
// Everything is checked before anything changes: each copy is a sound
// database (PRAGMA quick_check) with no journal of its own beside it; no
// other program has the file it replaces open (another connection's lock,
// in rollback-journal and WAL mode, or an open descriptor seen in /proc);
// the folder is writable and has room; the restored file can keep the
// owner, group and mode of the file it replaces. Then each copy is copied
// beside its file under a temporary name and synced, the current file's
// WAL content is folded into it, the current file is kept as
// FILE.<stamp>.replaced (so the restore itself can be undone with --restore),
// the file's stale -wal, -shm and -journal are removed, and the copy takes
// the file's name; the folder is synced.
//
// SIGINT, SIGTERM or SIGHUP (interruption.h) stop the checks and the copying
// with every file as it was and the temporary copies removed; once the
// renames began, they are finished first.
//
// Prints what it did (unless quiet), or with dryRun what it would do, and
// returns the exit code: 0 done, 1 refused or failed with every file as it
// was, 2 the copies named are not usable on the command line, 128 + the
// signal's number when a signal stopped it.
int restoreInstallation(const QStringList &copies, const QString &stamp, bool dryRun, bool quiet);

#endif // RESTORE_H
