/*
 * Classifies a Qt SQL error by its primary SQLite result code against one constant table, which
 * yields both its cause and whether the open transaction is lost. describe turns that cause into a
 * sentence for service staff, taking the wording for unwritable and damaged files from preflight
 * and remedies. checkProblems and problemSummary reduce quick_check rows to a list of problems and
 * a one-line summary.
 */
#include "sqlitefailures.h"

#include "preflight.h"
#include "remedies.h"

#include <sqlite3.h>

namespace sqlitefailures {

namespace {

struct Entry
{
    int code;
    Cause cause;
    bool abortsTransaction;
};

// Result codes not listed are ordinary failures of one statement (a
// missing table, a constraint): the transaction goes on.
const Entry entries[] = {
    {SQLITE_BUSY, Cause::InUse, true},
    {SQLITE_LOCKED, Cause::InUse, true},
    {SQLITE_READONLY, Cause::NotWritable, true},
    {SQLITE_CANTOPEN, Cause::NotWritable, true},
    {SQLITE_IOERR, Cause::WriteFailed, true},
    {SQLITE_FULL, Cause::WriteFailed, true},
    {SQLITE_CORRUPT, Cause::Damaged, true},
    {SQLITE_NOTADB, Cause::NotADatabase, true},
    {SQLITE_NOMEM, Cause::Other, true},
    {SQLITE_INTERRUPT, Cause::Other, true},
    {SQLITE_PROTOCOL, Cause::Other, true},
};

// A linear search of the table; null for unlisted codes and for errors without a numeric code,
// since -1 matches no row.
const Entry *find(const QSqlError &error)
{
    const int code = primaryCode(error);
    for (const Entry &entry : entries) {
        if (entry.code == code)
            return &entry;
    }
    return nullptr;
}

} // namespace

int primaryCode(const QSqlError &error)
{
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    // Extended codes hold the primary code in the low byte: SQLITE_IOERR_WRITE, 778 (10 | 3<<8),
    // masks to 10, SQLITE_IOERR. A code that is no number gives -1.
    return ok ? code & 0xff : -1;
}

QString text(const QSqlError &error)
{
    const QString databaseText = error.databaseText().trimmed();
    return databaseText.isEmpty() ? error.text().trimmed() : databaseText;
}

Cause cause(const QSqlError &error)
{
    const Entry *entry = find(error);
    return entry ? entry->cause : Cause::Other;
}

bool abortsTransaction(const QSqlError &error)
{
    const Entry *entry = find(error);
    // Unlisted codes return false, so the caller may go on with the transaction after them.
    return entry && entry->abortsTransaction;
}

QStringList checkProblems(const QStringList &rows)
{
    QStringList problems;
    for (const QString &row : rows) {
        for (const QString &line : row.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QString problem = line.trimmed();
            // Each line of a row counts on its own; the "ok" verdict and the "*** in database ...
            // ***" headers are dropped.
            if (!problem.isEmpty() && problem != QLatin1String("ok") && !problem.startsWith(QLatin1String("*** ")))
                problems << problem;
        }
    }
    return problems;
}

QString problemSummary(const QStringList &problems)
{
    // An empty list gives an empty string and one problem is returned as it is; three give "first,
    // and 2 more".
    if (problems.size() <= 1)
        return problems.value(0);
    return QStringLiteral("%1, and %2 more").arg(problems.first()).arg(problems.size() - 1);
}

QString describe(const QString &file, const QSqlError &error)
{
    const QString sqliteText = text(error);
    switch (cause(error)) {
    case Cause::InUse:
        return QStringLiteral("%1 is in use by another program (%2): close the workstation application "
                              "and any other program using %1, and run dbupdate again").arg(file, sqliteText);
    case Cause::NotWritable: {
        // preflight's own account of why the file cannot be written wins; SQLite's text is used
        // only when it finds nothing.
        const QString notWritable = preflight::writable(file);
        if (!notWritable.isEmpty())
            return notWritable;
        return QStringLiteral("Can't open %1: %2: check that %1 is a database file of the workstation "
                              "that this user may read and write").arg(file, sqliteText);
    }
    case Cause::WriteFailed:
        return QStringLiteral("writing %1 failed (%2): the disk is full, a file size limit was reached or "
                              "the disk failed; free space on the disk (or raise the limit), and run "
                              "dbupdate again").arg(file, sqliteText);
    case Cause::Damaged:
        return QStringLiteral("%1 is damaged (%2): %3 before upgrading")
            .arg(file, sqliteText, remedies::damagedFile(file));
    case Cause::NotADatabase:
        return QStringLiteral("Can't open %1: %2: it is no database of the workstation; %3")
            .arg(file, sqliteText, remedies::damagedFile(file));
    case Cause::Other:
        break;
    }
    // Cause::Other, and any code the table does not list, ends here with SQLite's text quoted as
    // it is.
    return QStringLiteral("%1: %2: correct what SQLite names, and run dbupdate again").arg(file, sqliteText);
}

} // namespace sqlitefailures
