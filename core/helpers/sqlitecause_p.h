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

#endif // SQLITECAUSE_P_H
