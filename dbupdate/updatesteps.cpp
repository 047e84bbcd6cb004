// The statements and steps of an upgrade: running one statement with its
// warning line, renaming a table, copying rows, and the steps that take
// whole or fail the file (a table rebuild, a rewrite of rows), each inside
// a savepoint of the file's transaction. Opening, locking, checking and
// committing the file are in updatebase.cpp.
#include "updatebase.h"

#include "interruption.h"
#include "sqlitefailures.h"
#include "sqlnames.h"

#include <QtSql/QSqlDriver>
#include <QtSql/QSqlError>
#include <QtSql/QSqlField>

#include <sqlite3.h>

namespace {

using sqlitefailures::abortsTransaction;

int sqliteCode(const QSqlError &error)
{
    return sqlitefailures::primaryCode(error);
}

QString errorText(const QSqlError &error)
{
    return sqlitefailures::text(error);
}

// A default added only when missing: "insert or abort into profile
// values('<name>', ...)".
const QLatin1String addIfMissing("insert or abort into profile values('");

// Whether a statement failed only because the user already has the setting
// it adds when missing: an expected conflict, which the report lists as
// kept, not a warning.
bool isSettingTheUserHas(const QSqlError &error, const QString &sql)
{
    return sqliteCode(error) == SQLITE_CONSTRAINT && sql.startsWith(addIfMissing);
}

} // namespace

void UpdateBase::noteError(const QSqlError &error, const QString &sql)
{
    m_lastErrorText = errorText(error);
    if (abortsTransaction(error) && !m_halt.aborted) {
        m_halt.aborted = true;
        m_halt.abortError = error;
    }
    if (isSettingTheUserHas(error, sql))
        m_report.settingsKept << sql.mid(addIfMissing.size()).section(QLatin1Char('\''), 0, 0);
}

bool UpdateBase::execQuiet(const QString &sql)
{
    QSqlQuery query(database());
    return query.exec(sql);
}

bool UpdateBase::tryExec(const QString &sql, QSqlError *error)
{
    QSqlQuery query(database());
    if (query.exec(sql))
        return true;
    *error = query.lastError();
    noteError(*error, sql);
    return false;
}

bool UpdateBase::exec(const QString &sql, const char *file, int line)
{
    // After an error that aborted the transaction nothing more runs: the
    // statements would no longer be part of the upgrade's transaction.
    if (m_halt.isHalted())
        return false;
    if (interruption::requested()) {
        m_halt.aborted = true;
        return false;
    }
    QSqlQuery query(database());
    if (!query.exec(sql)) {
        if (!isSettingTheUserHas(query.lastError(), sql))
            logQueryError(query, file, line);
        noteError(query.lastError(), sql);
        return false;
    }
    return true;
}

bool UpdateBase::renameTable(const QString &oldName, const QString &newName)
{
    // Since SQLite 3.26 a rename rewrites the references of views, triggers
    // and other tables to the new name, which then break when the backup is
    // dropped. The legacy behaviour keeps them naming the table, so they
    // follow the rebuilt one.
    execQuiet(QStringLiteral("PRAGMA legacy_alter_table=ON"));
    const bool renamed = exec(QStringLiteral("alter table %1 rename to %2").arg(oldName, newName), __FILE__, __LINE__);
    execQuiet(QStringLiteral("PRAGMA legacy_alter_table=OFF"));
    return renamed;
}

bool UpdateBase::copyRows(const QString &target, const QString &source, const QSqlRecord &values,
                          const QStringList &leaveOut)
{
    if (m_halt.aborted)
        return false;
    QSqlDatabase db = database();
    QSqlQuery select(db);
    if (!select.exec(QStringLiteral("select * from ") + source)) {
        logQueryError(select, __FILE__, __LINE__);
        noteError(select.lastError(), select.lastQuery());
        return !m_halt.aborted;
    }

    const QSqlDriver *driver = db.driver();
    const auto quoted = [driver](const QString &name) {
        return driver->escapeIdentifier(name, QSqlDriver::TableName);
    };

    if (values.isEmpty() && leaveOut.isEmpty()) {
        // One statement inside SQLite: every value keeps its SQL type and bits.
        const QSqlRecord columns = select.record();
        select.finish();
        if (columns.isEmpty())
            return true;
        QStringList names;
        for (int i = 0; i < columns.count(); ++i)
            names << driver->escapeIdentifier(columns.fieldName(i), QSqlDriver::FieldName);
        const QString list = names.join(QLatin1String(", "));
        QSqlQuery insert(db);
        if (!insert.exec(QStringLiteral("insert into %1 (%2) select %2 from %3")
                             .arg(quoted(target), list, quoted(source)))) {
            logQueryError(insert, __FILE__, __LINE__);
            noteError(insert.lastError(), insert.lastQuery());
            return false;
        }
        return true;
    }

    // Row by row, the values bound to a prepared insert (never written into
    // the statement's text, which would change blobs and texts). The driver
    // hands an empty blob back as a null byte array, which would bind as
    // NULL: the SQL type of each value, selected beside it, tells them apart.
    const QSqlRecord columns = select.record();
    const int columnCount = columns.count();
    QStringList types;
    for (int i = 0; i < columnCount; ++i)
        types << QStringLiteral("typeof(%1)").arg(driver->escapeIdentifier(columns.fieldName(i), QSqlDriver::FieldName));
    if (columnCount > 0
        && !select.exec(QStringLiteral("select *, %1 from %2").arg(types.join(QLatin1String(", ")), source))) {
        logQueryError(select, __FILE__, __LINE__);
        noteError(select.lastError(), select.lastQuery());
        return false;
    }
    QSqlQuery insert(db);
    bool prepared = false;
    while (select.next()) {
        QSqlRecord row = select.record();
        for (int i = 0; i < columnCount; ++i) {
            if (select.value(columnCount + i).toString() == QLatin1String("blob")
                && row.value(i).toByteArray().isNull())
                row.setValue(i, QByteArray(""));
        }
        while (row.count() > columnCount)
            row.remove(columnCount);
        for (const QString &name : leaveOut) {
            const int i = row.indexOf(name);
            if (i >= 0)
                row.remove(i);
        }
        for (int i = 0; i < values.count(); ++i) {
            const int j = row.indexOf(values.fieldName(i));
            if (j >= 0)
                row.setValue(j, values.value(i));
            else
                row.append(values.field(i));
        }
        if (!prepared) {
            prepared = insert.prepare(
                driver->sqlStatement(QSqlDriver::InsertStatement, target, row, true));
        }
        for (int i = 0; i < row.count(); ++i)
            insert.bindValue(i, row.value(i));
        if (!prepared || !insert.exec()) {
            logQueryError(insert, __FILE__, __LINE__);
            noteError(insert.lastError(), insert.lastQuery());
            return false;
        }
    }
    return true;
}

void UpdateBase::logQueryError(const QSqlQuery &query, const char *file, int line)
{
    // A statement stopped by a signal: the run's one line says so.
    if (interruption::requested() && sqliteCode(query.lastError()) == SQLITE_INTERRUPT)
        return;
    qWarning().noquote() << file << "(" << line << "): " << query.lastError().text() << ": ["
                         << query.lastQuery() << "]";
}

bool UpdateBase::hasTable(const QString &table)
{
    QSqlQuery query(database());
    return query.exec(QStringLiteral("select 1 from sqlite_master where type = 'table' and name = '%1'")
                          .arg(QString(table).replace(QLatin1Char('\''), QLatin1String("''"))))
        && query.next();
}

// The values of the rows copied from backup into table whose stored type
// (and so their text) changed on the way, found by the table's integer
// primary key; none when it has no such key among the copied columns.
QStringList UpdateBase::retypedValues(const QString &table, const QString &backup)
{
    const auto columns = [this](const QString &name, QString *key) {
        QStringList names;
        QSqlQuery query(database());
        query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(sqlName(name)));
        while (query.next()) {
            names << query.value(1).toString();
            if (key && query.value(5).toInt() == 1
                && query.value(2).toString().compare(QLatin1String("integer"), Qt::CaseInsensitive) == 0)
                *key = query.value(1).toString();
        }
        return names;
    };
    QString key;
    const QStringList after = columns(table, &key);
    const QStringList before = columns(backup, nullptr);
    QStringList common;
    for (const QString &column : after) {
        if (column != key && before.contains(column, Qt::CaseInsensitive))
            common << column;
    }
    if (key.isEmpty() || !before.contains(key, Qt::CaseInsensitive) || common.isEmpty())
        return {};
    QStringList selected, differs;
    for (const QString &column : std::as_const(common)) {
        const QString c = sqlName(column);
        selected << QStringLiteral("quote(b.%1), quote(n.%1)").arg(c);
        differs << QStringLiteral("quote(b.%1) is not quote(n.%1)").arg(c);
    }
    QSqlQuery query(database());
    query.setForwardOnly(true);
    QStringList rows;
    if (!query.exec(QStringLiteral("select n.%1, %2 from %3 b join %4 n on n.%1 = b.%1 where %5 order by n.%1")
                        .arg(sqlName(key), selected.join(QLatin1String(", ")), sqlName(backup),
                             sqlName(table), differs.join(QLatin1String(" or ")))))
        return rows;
    while (query.next()) {
        QStringList changed;
        for (int i = 0; i < common.size(); ++i) {
            const QString from = query.value(1 + 2 * i).toString(), to = query.value(2 + 2 * i).toString();
            if (from != to)
                changed << QStringLiteral("%1 %2 -> %3").arg(common.at(i), from, to);
        }
        rows << QStringLiteral("%1 %2: %3").arg(key, query.value(0).toString(), changed.join(QLatin1String(", ")));
    }
    return rows;
}

bool UpdateBase::failStep(const QString &savepoint, const QString &table, const QString &reason)
{
    if (!m_halt.aborted) {
        execQuiet(QStringLiteral("ROLLBACK TO ") + savepoint);
        execQuiet(QStringLiteral("RELEASE ") + savepoint);
    }
    return fail(QStringLiteral("the upgrade of the table %1 failed (%2), so none of %3 was changed: correct what "
                               "SQLite names, or restore %3 from a backup, and run dbupdate again")
                    .arg(table, reason, m_fileName));
}

bool UpdateBase::rebuildTable(const QString &table, const QString &createStatement,
                              const QStringList &indexStatements, const char *file, int line)
{
    if (m_halt.isHalted())
        return false;
    if (!hasTable(table)) {
        // Nothing to keep: the table is made as it is declared now.
        exec(createStatement, file, line);
        for (const QString &statement : indexStatements)
            exec(statement, file, line);
        return !m_halt.aborted;
    }
    const QString backup = table + QLatin1String("_bak");
    const QString savepoint = QStringLiteral("rebuild_") + table;
    QSqlError error;
    if (!tryExec(QStringLiteral("SAVEPOINT ") + savepoint, &error))
        return failStep(savepoint, table, errorText(error));
    const auto count = [this](const QString &name, qint64 *rows) {
        QSqlQuery query(database());
        if (!query.exec(QStringLiteral("select count(*) from ") + sqlName(name)) || !query.next())
            return false;
        *rows = query.value(0).toLongLong();
        return true;
    };
    UpgradeReport::Rebuilt rebuilt{table, 0, 0, {}};
    execQuiet(QStringLiteral("PRAGMA legacy_alter_table=ON"));
    const bool renamed = tryExec(QStringLiteral("alter table %1 rename to %2").arg(table, backup), &error);
    execQuiet(QStringLiteral("PRAGMA legacy_alter_table=OFF"));
    if (!renamed)
        return failStep(savepoint, table, QStringLiteral("renaming it to %1: %2").arg(backup, errorText(error)));
    if (!tryExec(createStatement, &error))
        return failStep(savepoint, table, QStringLiteral("creating it anew: %1").arg(errorText(error)));
    if (!count(backup, &rebuilt.rowsBefore))
        return failStep(savepoint, table, QStringLiteral("counting its rows"));
    if (!copyRows(table, backup))
        return failStep(savepoint, table, QStringLiteral("copying its rows: %1").arg(m_lastErrorText));
    if (!count(table, &rebuilt.rowsAfter) || rebuilt.rowsAfter != rebuilt.rowsBefore)
        return failStep(savepoint, table, QStringLiteral("%1 before, %2 after the copy")
                                              .arg(rebuilt.rowsBefore == 1 ? QStringLiteral("1 row")
                                                                           : QStringLiteral("%1 rows").arg(rebuilt.rowsBefore))
                                              .arg(rebuilt.rowsAfter));
    rebuilt.retyped = retypedValues(table, backup);
    if (!tryExec(QStringLiteral("drop table ") + backup, &error))
        return failStep(savepoint, table, QStringLiteral("dropping %1: %2").arg(backup, errorText(error)));
    if (!tryExec(QStringLiteral("RELEASE ") + savepoint, &error))
        return failStep(savepoint, table, errorText(error));
    m_report.rebuilt << rebuilt;
    for (const QString &statement : indexStatements)
        exec(statement, file, line);
    return !m_halt.aborted;
}

bool UpdateBase::rewriteRows(const QString &table, const QStringList &statements, const char *file, int line)
{
    if (m_halt.isHalted())
        return false;
    if (!hasTable(table)) {
        // Nothing to destroy: each statement fails and is logged.
        for (const QString &statement : statements)
            exec(statement, file, line);
        return !m_halt.aborted;
    }
    const QString savepoint = QStringLiteral("rewrite_") + table;
    QSqlError error;
    if (!tryExec(QStringLiteral("SAVEPOINT ") + savepoint, &error))
        return failStep(savepoint, table, errorText(error));
    for (const QString &statement : statements) {
        QSqlQuery query(database());
        if (!query.exec(statement)) {
            logQueryError(query, file, line);
            noteError(query.lastError(), statement);
            return failStep(savepoint, table, errorText(query.lastError()));
        }
    }
    if (!tryExec(QStringLiteral("RELEASE ") + savepoint, &error))
        return failStep(savepoint, table, errorText(error));
    return true;
}
