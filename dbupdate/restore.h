#ifndef RESTORE_H
#define RESTORE_H

#include <QtCore/QStringList>

// dbupdate --restore: puts copies (FILE.<stamp>.bak, or a FILE.<stamp>.replaced
// of an earlier restore) back in place of the installation's file whose
// name each copy's name begins with: profile.db, data.db or qc.db in the
// current directory.
//
// Everything is checked before anything changes: each copy is a sound
// database (PRAGMA quick_check) with no journal of its own beside it, of
// the kind of the file it replaces (the table that kind of file has, none
// of the other kinds' tables) and at a version this dbupdate knows; no
// other program has the file it replaces open (another connection's lock,
// in rollback-journal and WAL mode, or an open descriptor seen in /proc);
// the folder is writable and has room; the restored file can keep the
// owner, group and mode of the file it replaces (of the installation's
// other files when it is missing). These checks change nothing, not even
// beside a journal a stopped program left. Then each copy is staged beside
// its file and synced, the current file's WAL content is folded into it,
// and the files are switched as restoreplan.h describes: each name always
// holds a complete file, and the current file is kept as
// FILE.<stamp>.replaced (so the restore itself can be undone with
// --restore).
//
// A restore that was stopped before it finished is finished by the next
// --restore (or undone when a staged copy is gone), which says so; staged
// copies left by a restore stopped earlier are named and removed. With no
// copies named, that is all --restore does.
//
// SIGINT, SIGTERM or SIGHUP (interruption.h) stop the checks and the copying
// with every file as it was and the staged copies removed; once the
// switch began, it is finished first.
//
// Prints what it did (unless quiet), or with dryRun what it would do, and
// returns the exit code: 0 done, 1 refused or failed with every file as it
// was, 2 the copies named are not usable on the command line, 128 + the
// signal's number when a signal stopped it.
int restoreInstallation(const QStringList &copies, const QString &stamp, bool dryRun, bool quiet);

// Whether the current directory holds the plan of a restore that was
// stopped before it finished; then *planPath names it.
bool restoreIsPending(QString *planPath);

#endif // RESTORE_H
