/*
 * Reads the failures that Qt's SQLite driver reports. It takes the primary result code from the
 * native error code, puts the cause into translated words followed by the driver's text, and tells
 * whether the failed statement may still have changed the file or the file is gone from its name.
 */
#include "sqlitecause_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlError>

namespace {

// An extended code keeps its primary code in the low byte: 8 + 1024 = 1032.
constexpr int readOnlyDbMoved = 8 | (4 << 8);   // SQLITE_READONLY_DBMOVED

} // namespace

int sqlitePrimaryCode(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // Example: 1032 & 0xff gives 8. An empty or non-numeric native code gives 0, which no case
    // below matches.
    return ok ? code & 0xff : 0;
}

QString sqliteDriverText(const QSqlError &error)
{
    const QString database = error.databaseText().trimmed();
    return database.isEmpty() ? error.text().trimmed() : database;
}

QString sqliteCauseText(const QSqlError &error)
{
    // Left untranslated here and translated below in the same context, so that one lookup serves
    // every case.
    const char *words = nullptr;
    switch (sqlitePrimaryCode(error)) {
    case 3:    // SQLITE_PERM
    case 8:    // SQLITE_READONLY
        // SQLITE_READONLY_DBMOVED: deleted or replaced while open, which no
        // permission mends.
        words = error.nativeErrorCode().toInt() == readOnlyDbMoved
            ? QT_TRANSLATE_NOOP("SqliteCause", "the open file is no longer the one at its name")
            : QT_TRANSLATE_NOOP("SqliteCause", "the file may not be written");
        break;
    case 5:    // SQLITE_BUSY
    case 6:    // SQLITE_LOCKED
        words = QT_TRANSLATE_NOOP("SqliteCause", "the file is locked");
        break;
    case 10:   // SQLITE_IOERR
        words = QT_TRANSLATE_NOOP("SqliteCause", "the disk reported a read or write error");
        break;
    case 11:   // SQLITE_CORRUPT
    case 26:   // SQLITE_NOTADB
        words = QT_TRANSLATE_NOOP("SqliteCause", "the file is damaged");
        break;
    case 13:   // SQLITE_FULL
        words = QT_TRANSLATE_NOOP("SqliteCause", "the disk is full");
        break;
    case 14:   // SQLITE_CANTOPEN
        words = QT_TRANSLATE_NOOP("SqliteCause", "the file cannot be opened");
        break;
    default:
        break;
    }
    const QString driver = sqliteDriverText(error);
    // With no known cause, an empty driver text means the database was never open.
    if (!words)
        return driver.isEmpty() ? QCoreApplication::translate("SqliteCause", "not open") : driver;
    const QString cause = QCoreApplication::translate("SqliteCause", words);
    // The cause first, then the driver's text after a colon.
    return driver.isEmpty() ? cause : QStringLiteral("%1: %2").arg(cause, driver);
}

bool mayHaveTakenEffect(const QSqlError &error)
{
    switch (sqlitePrimaryCode(error)) {
    case 10:   // SQLITE_IOERR
    case 13:   // SQLITE_FULL
    case 14:   // SQLITE_CANTOPEN
        return true;
    default:
        return false;
    }
}

bool fileMovedAway(const QString &fileName, const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // Only SQLITE_READONLY and its extended codes can mean a moved file.
    if (!ok || (code & 0xff) != 8)   // SQLITE_READONLY
        return false;
    // With no file name, only the extended code can tell.
    return code == readOnlyDbMoved || (!fileName.isEmpty() && !QFileInfo::exists(fileName));
}
