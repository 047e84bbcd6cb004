#ifndef SQLITECAUSE_P_H
#define SQLITECAUSE_P_H

#include <QtCore/QString>

class QSqlError;

// SQLite's primary result code of a failure reported by Qt's driver (the
// low byte of its native error code); 0 when it has none.
int sqlitePrimaryCode(const QSqlError &error);

// The cause of a failure in words for the lab ("the disk reported a read or
// write error"), followed by the driver's own text for the service engineer.
QString sqliteCauseText(const QSqlError &error);

// The driver's own text of a failure, without Qt's words on the step that
// failed ("Unable to fetch row").
QString sqliteDriverText(const QSqlError &error);

// Whether a statement that failed with this error may still have changed
// the file: a failure of the disk (I/O error, full, cannot open) can come
// after the journal's deletion made the commit take effect; a lock, a
// refusal or a missing table stops the statement before any change.
bool mayHaveTakenEffect(const QSqlError &error);

// Whether a write failed because the open file is no longer the one at its
// name: deleted, or replaced by another file, while the program ran
// (SQLite's SQLITE_READONLY_DBMOVED, or no file left at the name).
bool fileMovedAway(const QString &fileName, const QSqlError &error);

#endif // SQLITECAUSE_P_H
