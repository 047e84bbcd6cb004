/*
 * Takes snapshots of a file's schema objects and user data, compares a before and an after
 * snapshot into an upgrade report, and renders that report as lines for people.
 * SchemaSnapshot::take reads sqlite_master and then the data snapshot; a failed query or a pending
 * interruption marks the snapshot incomplete, with the reason. UpgradeReport::compare reads the
 * rebuilt list, so it must run after the rebuilds are recorded, or the rebuilt tables would show
 * up as replaced. lines() picks past-tense or "would" wording and prints, in order: the head, the
 * journal and backup lines, the rebuilt tables, the created and changed objects, the data changes
 * with the kept settings, and then the outcome.
 */
#include "upgradereport.h"

#include "interruption.h"

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

SchemaSnapshot SchemaSnapshot::take(const QSqlDatabase &db)
{
    SchemaSnapshot snapshot;
    QSqlQuery query(db);
    // SQLite's own objects are left out; each key is "<type> <name>", such as "table user", mapped
    // to its SQL text.
    if (query.exec(QStringLiteral("select type, name, sql from sqlite_master where name not like 'sqlite_%'"))) {
        while (query.next())
            snapshot.objects.insert(query.value(0).toString() + QLatin1Char(' ') + query.value(1).toString(),
                                    query.value(2).toString());
    }
    // Checked after the loop, so a failure in exec and a failure while stepping through rows both
    // mark the snapshot incomplete.
    if (query.lastError().isValid()) {
        snapshot.complete = false;
        snapshot.error = query.lastError().text();
    }
    // The statement is released before the data snapshot runs its own queries on the same
    // connection.
    query.finish();
    snapshot.data = DataSnapshot::take(db);
    // The schema's error wins; the data snapshot's error is used only when the schema part
    // succeeded.
    if (snapshot.complete && !snapshot.data.complete) {
        snapshot.complete = false;
        snapshot.error = snapshot.data.error;
    }
    // A signal stops SQLite's statements: what they read may be cut short.
    if (interruption::requested()) {
        snapshot.complete = false;
        snapshot.error = QStringLiteral("interrupted");
    }
    return snapshot;
}

void UpgradeReport::compare(const SchemaSnapshot &before, const SchemaSnapshot &after)
{
    QStringList rebuiltTables;
    for (const Rebuilt &r : std::as_const(rebuilt))
        rebuiltTables << QStringLiteral("table ") + r.table;
    // Only keys present after the upgrade are walked, so an object the upgrade dropped is listed
    // neither as created nor as replaced.
    for (auto it = after.objects.cbegin(); it != after.objects.cend(); ++it) {
        const auto old = before.objects.constFind(it.key());
        if (old == before.objects.cend())
            created << it.key();
        else if (*old != *it && !rebuiltTables.contains(it.key()))
            replaced << it.key();
    }
    changes = ChangeReport::compare(before.data, after.data);
}

QString UpgradeReport::journalRollbackLine(const QString &file, bool dryRun)
{
    return dryRun
        ? QStringLiteral("%1-journal holds an unfinished transaction of a program that stopped: the real run "
                         "will first roll it back, so that %1 is as it was before that transaction").arg(file)
        : QStringLiteral("%1-journal held an unfinished transaction of a program that stopped: it was rolled "
                         "back, so %1 is as it was before that transaction").arg(file);
}

QStringList UpgradeReport::lines(bool dryRun) const
{
    // The verb of each kind of line: past tense, or "would" and the verb
    // for a change that was not made (a dry run, or an upgrade that failed
    // and was rolled back).
    const bool notMade = dryRun || outcome == Failed;
    const auto verb = [notMade](const char *present, const char *past) {
        return notMade ? QStringLiteral("would %1").arg(QLatin1String(present)) : QLatin1String(past);
    };
    QStringList out;
    QString head = QStringLiteral("%1: ").arg(file);
    if (outcome == Created) {
        out << head + (dryRun ? QStringLiteral("does not exist; it would be made from the installed schema")
                              : QStringLiteral("did not exist; made from the installed schema"));
        return out;
    }
    // Checked first: without a read version there is no version to show.
    if (!versionRead)   // refused before its version was read: nothing of it changed
        head += QStringLiteral("left as it was");
    else if (outcome == NothingToUpgrade)
        head += QStringLiteral("nothing to upgrade");   // qc.db: it has no schema version to bring up
    else if (versionAfter != versionBefore && outcome != Failed)
        head += QStringLiteral("version %1 -> %2").arg(versionBefore).arg(versionAfter);
    else
        head += QStringLiteral("version %1").arg(versionBefore);
    out << head;
    if (journalRolledBack)
        out << QLatin1String("  ") + journalRollbackLine(file, dryRun);
    if (!backup.isEmpty())
        out << QStringLiteral("  %1 to %2").arg(dryRun ? QStringLiteral("would back up") : QStringLiteral("backed up"),
                                                 backup);
    // This heading is printed only when at least one list follows it.
    if (outcome == Failed && !dryRun
        && (!rebuilt.isEmpty() || !created.isEmpty() || !replaced.isEmpty() || !changes.isEmpty()
            || !settingsKept.isEmpty()))
        out << QStringLiteral("  not done, as the upgrade failed and %1 was left as it was:").arg(file);
    // 1 gives "1 row" and 3 gives "3 rows"; rowsAfter is printed as a bare number next to it.
    const auto rows = [](qint64 n) {
        return n == 1 ? QStringLiteral("1 row") : QStringLiteral("%1 rows").arg(n);
    };
    for (const Rebuilt &r : rebuilt) {
        out << QStringLiteral("  %1 table %2 (%3 before, %4 after)%5")
                   .arg(verb("rebuild", "rebuilt"), r.table, rows(r.rowsBefore), QString::number(r.rowsAfter),
                        r.retyped.isEmpty() ? QString()
                                            : QStringLiteral("; values %1 their type:")
                                                  .arg(notMade ? QStringLiteral("that would change")
                                                               : QStringLiteral("that changed")));
        for (const QString &row : r.retyped)
            out << QStringLiteral("    %1 %2").arg(r.table, row);
    }
    const auto list = [&out](const QString &what, const QStringList &items) {
        if (!items.isEmpty())
            out << QStringLiteral("  %1: %2").arg(what, items.join(QLatin1String(", ")));
    };
    list(verb("create", "created"), created);
    list(verb("change", "changed"), replaced);
    // The user's data, old -> new; the defaults the user already had come
    // right after the defaults added.
    bool keptListed = false;
    // The kept settings are printed once, just before the first group whose kind comes after
    // SettingsAdded, or at the end if there is no such group; this depends on the order of
    // ChangeReport's kinds.
    const auto listKept = [&] {
        if (!keptListed)
            list(verb("keep", "kept") + QStringLiteral(" settings the user had"), settingsKept);
        keptListed = true;
    };
    for (const ChangeReport::Group &group : changes.groups) {
        if (group.kind > ChangeReport::SettingsAdded)
            listKept();
        out << ChangeReport::lines(group, notMade);
    }
    listKept();
    switch (outcome) {
    case Upgraded:
        out << (dryRun ? QStringLiteral("  would be upgraded") : QStringLiteral("  upgraded"));
        break;
    case NothingToUpgrade:
        break;
    case Failed:
        // An empty failure means the reason was given only in the warning on standard error.
        if (failure.isEmpty())
            out << (dryRun ? QStringLiteral("  would fail: see the warning on standard error; nothing was changed")
                           : QStringLiteral("  failed: see the warning on standard error"));
        else
            out << (dryRun ? QStringLiteral("  would fail; nothing was changed: %1").arg(failure)
                           : QStringLiteral("  failed: %1").arg(failure));
        break;
    case Created:
    case NotRun:
        break;
    }
    return out;
}
