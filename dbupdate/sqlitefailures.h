#ifndef SQLITEFAILURES_H
#define SQLITEFAILURES_H

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtSql/QSqlError>

// The one table of SQLite's failures, by primary result code: what each
// means for the upgrade of a file (whether the transaction can still be
// trusted) and the sentence that tells service staff the cause and what to
// do.
namespace sqlitefailures {

enum class Cause {
    InUse,          // another program holds a lock
    NotWritable,    // the file or its folder cannot be written or opened
    WriteFailed,    // disk full, file size limit, I/O error
    Damaged,        // SQLite found the file corrupt
    NotADatabase,   // the file is no SQLite database
    Other,          // anything else: SQLite's text says it
};

// The primary SQLite result code of an error; -1 when it has none.
int primaryCode(const QSqlError &error);
// SQLite's own text of the error (the driver's when SQLite gave none).
QString text(const QSqlError &error);
// The cause of an error as the table classifies it.
Cause cause(const QSqlError &error);
// Whether the transaction can no longer be trusted after the error:
// SQLite may have rolled it back, and later statements would each commit
// on their own.
bool abortsTransaction(const QSqlError &error);
// One sentence for service staff: what went wrong with file and what to do.
QString describe(const QString &file, const QSqlError &error);
// The problems in the rows of SQLite's quick_check, one a line: a row may
// hold several lines and a header naming the database ("*** in database
// main ***"), which is left out.
QStringList checkProblems(const QStringList &rows);
// The first problem and how many more, for a message of one line; the
// whole list goes on a line of its own.
QString problemSummary(const QStringList &problems);

} // namespace sqlitefailures

#endif // SQLITEFAILURES_H
