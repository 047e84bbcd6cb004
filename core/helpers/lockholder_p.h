#ifndef LOCKHOLDER_P_H
#define LOCKHOLDER_P_H

#include <QtCore/QString>

// Who holds the locks of an SQLite file that answered "database is locked":
// another process, or only this one (a transaction of the application on
// another of its connections). Found without opening the file: on Linux from
// the kernel's table of file locks (/proc/locks; closing a descriptor of a
// file drops every lock this process holds on it, SQLite's included), on
// Windows from the processes that have the file open (lockholder_win.cpp).
enum class LockHolder { OtherProgram, ThisProgram, Unknown };

LockHolder sqliteLockHolder(const QString &fileName);

#endif // LOCKHOLDER_P_H
