#ifndef UPGRADEREPORT_H
#define UPGRADEREPORT_H

#include "changereport.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>

// What a file holds that the report compares before and after the upgrade:
// its schema objects, and the user's data the upgrade may change.
struct SchemaSnapshot
{
    QMap<QString, QString> objects;    // "<type> <name>" -> its SQL
    DataSnapshot data;
    // Every query succeeded and no signal arrived meanwhile; else error
    // says why not, and the snapshot cannot be compared.
    bool complete = true;
    QString error;
    bool hasTable(const QString &name) const
    {
        return objects.contains(QStringLiteral("table ") + name);
    }

    static SchemaSnapshot take(const QSqlDatabase &db);
};

// What an upgrade did to one file, or in a dry run would do.
struct UpgradeReport
{
    struct Rebuilt
    {
        QString table;
        qint64 rowsBefore = 0;
        qint64 rowsAfter = 0;
        // Values the new declaration stored with another type (its column
        // affinity: 7 in a text column becomes '7'), one line per row:
        // "<key> <id>: <column> <old> -> <new>, ...".
        QStringList retyped;
    };

    enum Outcome { NotRun, Upgraded, NothingToUpgrade, Created, Failed };

    QString file;
    bool existed = true;        // the file was there before the run
    int versionBefore = 0;
    int versionAfter = 0;
    QString backup;             // the copy taken before the upgrade
    QList<Rebuilt> rebuilt;
    QStringList created;        // "<type> <name>"
    QStringList replaced;       // "<type> <name>" whose declaration changed
    QStringList settingsKept;   // defaults not added because the user has them
    ChangeReport changes;       // the user's rows deleted or changed, old -> new
    bool versionRead = false;   // versionBefore was read from the file
    bool journalRolledBack = false; // a stopped program's unfinished transaction was rolled back on opening
    QString failure;            // why the upgrade failed, and what to do
    Outcome outcome = NotRun;

    // Fills created, replaced and the changes from two snapshots; rebuilt
    // tables are not counted as replaced.
    void compare(const SchemaSnapshot &before, const SchemaSnapshot &after);

    // The report for people, one line each; in a dry run in the conditional.
    QStringList lines(bool dryRun) const;

    // The line that says a hot journal of FILE was (or will be) rolled back.
    static QString journalRollbackLine(const QString &file, bool dryRun);
};

#endif // UPGRADEREPORT_H
