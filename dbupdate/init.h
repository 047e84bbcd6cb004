#ifndef INIT_H
#define INIT_H

#include <QtCore/QString>

// dbupdate --init: makes a new installation, the three files at their
// current versions from the installed schema, in the current directory,
// which holds nothing yet.
//
// All or nothing: the files are made in the hidden folder .dbupdate-init
// inside it, each synced, and only then moved in, the folder synced, and
// the hidden folder removed. Stopped before the files are moved in
// (SIGINT, SIGTERM, SIGHUP), nothing is left; stopped while they are moved
// in (a power cut, SIGKILL), the hidden folder stays, an upgrade run
// refuses the folder, and the next --init finishes the installation.
//
// Prints what it did (unless quiet), or with dryRun what it would do, and
// returns the exit code: 0 done, 1 refused or failed, 128 + the signal's
// number when a signal stopped it.
int initInstallation(bool dryRun, bool quiet);

// Whether the current directory holds what an --init that was stopped
// left; then *folder names it.
bool initIsPending(QString *folder);

#endif // INIT_H
