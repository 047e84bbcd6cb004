#ifndef FILEHOLDERS_H
#define FILEHOLDERS_H

#include <QtCore/QString>

// Whether another process has a database file (or its WAL) open, even one
// that holds no SQLite lock: the workstation application idle between two
// statements holds only its open file.
namespace fileholders {

// Names the process that has path or path-wal open ("process 1234 (name)",
// or "another program" where the platform does not tell which); empty when
// none is seen. POSIX systems look in /proc, where only the processes this
// user may look into are seen; Windows refuses to open the file without
// sharing it while anyone has it open (a sharing violation).
QString processHolding(const QString &path);

} // namespace fileholders

#endif // FILEHOLDERS_H
