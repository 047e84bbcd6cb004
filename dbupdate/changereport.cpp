#include "changereport.h"

#include "sqlnames.h"

#include <QtCore/QSet>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace {

// A value as one report line can show it: line breaks written as \n, and a
// long value (a blob) cut, with its length, so a line stays readable.
QString shown(const QString &literal)
{
    QString text = literal;
    text.replace(QLatin1Char('\n'), QLatin1String("\\n")).replace(QLatin1Char('\r'), QLatin1String("\\r"));
    const qsizetype limit = 200;
    if (text.size() > limit)
        text = text.left(limit) + QStringLiteral("... (%1 characters)").arg(literal.size());
    return text;
}

// A query of the snapshot failed (or was stopped by a signal): the
// snapshot cannot be compared.
void noteFailure(DataSnapshot &snapshot, const QSqlQuery &query)
{
    if (snapshot.complete)
        snapshot.error = query.lastError().text();
    snapshot.complete = false;
}

// A table's columns and, when present, its integer primary key; empty when
// the table does not exist.
DataSnapshot::Table describeTable(const QSqlDatabase &db, const QString &table, DataSnapshot &snapshot)
{
    DataSnapshot::Table result;
    result.name = table;
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA table_info(%1)").arg(sqlName(table)))) {
        noteFailure(snapshot, query);
        return result;
    }
    QStringList keys;
    QStringList keyTypes;
    while (query.next()) {
        result.columns << query.value(1).toString();
        if (query.value(5).toInt() > 0) {
            keys << query.value(1).toString();
            keyTypes << query.value(2).toString();
        }
    }
    if (query.lastError().isValid())
        noteFailure(snapshot, query);
    result.exists = !result.columns.isEmpty();
    if (keys.size() == 1 && keyTypes.first().compare(QLatin1String("integer"), Qt::CaseInsensitive) == 0)
        result.keyColumn = keys.first();
    return result;
}

// Reads every row of the table, each value as an SQL literal.
// With a link column, each row's linkedId is the reagent id its value
// matches as SQLite compares it with reagent.id, an integer primary key:
// the value is taken as a number where it reads as one, so 5, '5' and 5.0
// all match id 5.
void readRows(const QSqlDatabase &db, DataSnapshot::Table &table, DataSnapshot &snapshot,
              const QString &linkColumn = QString())
{
    if (!table.exists)
        return;
    QStringList selected;
    for (const QString &column : std::as_const(table.columns))
        selected << QStringLiteral("quote(%1)").arg(sqlName(column));
    if (!linkColumn.isEmpty())
        selected << QStringLiteral("case when cast(%1 as numeric) = %1 and cast(%1 as numeric) = cast(%1 as integer) "
                                   "then cast(%1 as integer) end").arg(sqlName(linkColumn));
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // A table without rowid has none to tell its rows apart; 0 stands in.
    if (!query.exec(QStringLiteral("select rowid, %1 from %2 order by rowid")
                        .arg(selected.join(QLatin1String(", ")), sqlName(table.name)))
        && !query.exec(QStringLiteral("select 0, %1 from %2")
                           .arg(selected.join(QLatin1String(", ")), sqlName(table.name)))) {
        noteFailure(snapshot, query);
        return;
    }
    while (query.next()) {
        DataSnapshot::Row row;
        row.rowid = query.value(0).toLongLong();
        for (int i = 0; i < table.columns.size(); ++i)
            row.values.insert(table.columns.at(i), query.value(i + 1).toString());
        if (!linkColumn.isEmpty() && !query.isNull(int(table.columns.size()) + 1))
            row.linkedId = query.value(int(table.columns.size()) + 1).toLongLong();
        table.rows << row;
    }
    if (query.lastError().isValid())
        noteFailure(snapshot, query);
}

DataSnapshot::Table readTable(const QSqlDatabase &db, const QString &name, DataSnapshot &snapshot)
{
    DataSnapshot::Table table = describeTable(db, name, snapshot);
    readRows(db, table, snapshot);
    return table;
}

// The column of a table that holds a reagent's id: declared as a reference
// to reagent, or named reagentId / reagent_id.
QString reagentColumn(const QSqlDatabase &db, const QString &table, const QStringList &columns)
{
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("PRAGMA foreign_key_list(%1)").arg(sqlName(table)))) {
        while (query.next()) {
            if (query.value(2).toString().compare(QLatin1String("reagent"), Qt::CaseInsensitive) == 0)
                return query.value(3).toString();
        }
    }
    for (const QString &column : columns) {
        if (column.compare(QLatin1String("reagentId"), Qt::CaseInsensitive) == 0
            || column.compare(QLatin1String("reagent_id"), Qt::CaseInsensitive) == 0)
            return column;
    }
    return QString();
}

// The name a row goes by in the report: its name column as text, else its id.
QString rowName(const DataSnapshot::Row &row)
{
    const QString name = row.values.value(QStringLiteral("name"));
    if (name.size() >= 2 && name.startsWith(QLatin1Char('\'')) && name.endsWith(QLatin1Char('\'')))
        return name.mid(1, name.size() - 2).replace(QLatin1String("''"), QLatin1String("'"));
    if (!name.isEmpty() && name != QLatin1String("NULL"))
        return name;
    return QStringLiteral("row %1").arg(row.rowid);
}

QString idText(const DataSnapshot::Row &row)
{
    return QStringLiteral("id %1").arg(row.rowid);
}

// "column old -> new" for every column whose value differs, the key left out.
QStringList differences(const DataSnapshot::Table &before, const DataSnapshot::Row &old,
                        const DataSnapshot::Table &after, const DataSnapshot::Row &now)
{
    QStringList columns = before.columns;
    for (const QString &column : after.columns) {
        if (!columns.contains(column))
            columns << column;
    }
    QStringList out;
    for (const QString &column : std::as_const(columns)) {
        if (column == before.keyColumn || column == after.keyColumn)
            continue;
        const QString from = old.values.value(column, QStringLiteral("(no such column)"));
        const QString to = now.values.value(column, QStringLiteral("(no such column)"));
        if (from != to)
            out << QStringLiteral("%1 %2 -> %3").arg(column, shown(from), shown(to));
    }
    return out;
}

// "column value" for every column of a row, the key and the name (which the
// line names already) left out.
QString contents(const DataSnapshot::Table &table, const DataSnapshot::Row &row)
{
    QStringList out;
    for (const QString &column : table.columns) {
        if (column != table.keyColumn && column != QLatin1String("name"))
            out << QStringLiteral("%1 %2").arg(column, shown(row.values.value(column)));
    }
    return out.join(QLatin1String(", "));
}

// Rows of a table that the upgrade changes in place (same rowid and name),
// deletes, rewrites (deleted and inserted again under the same name, with a
// new id) or adds. Pairs each row before with its row after.
struct RowPairing
{
    QList<QPair<int, int>> kept;        // same rowid and name: indexes before, after
    QList<QPair<int, int>> rewritten;   // same name, other rowid
    QList<int> deleted;                 // indexes before
    QList<int> added;                   // indexes after
};

RowPairing pairRows(const DataSnapshot::Table &before, const DataSnapshot::Table &after)
{
    RowPairing pairing;
    QSet<int> usedAfter;
    QList<int> unpaired;
    QHash<qint64, int> afterByRowid;
    for (int j = 0; j < after.rows.size(); ++j)
        afterByRowid.insert(after.rows.at(j).rowid, j);
    for (int i = 0; i < before.rows.size(); ++i) {
        const auto found = afterByRowid.constFind(before.rows.at(i).rowid);
        if (found != afterByRowid.cend() && !usedAfter.contains(*found)
            && rowName(before.rows.at(i)) == rowName(after.rows.at(*found))) {
            pairing.kept << qMakePair(i, *found);
            usedAfter.insert(*found);
        } else {
            unpaired << i;
        }
    }
    for (const int i : std::as_const(unpaired)) {
        const QString name = rowName(before.rows.at(i));
        int match = -1;
        for (int j = 0; j < after.rows.size() && match < 0; ++j) {
            if (!usedAfter.contains(j) && rowName(after.rows.at(j)) == name)
                match = j;
        }
        if (match >= 0) {
            pairing.rewritten << qMakePair(i, match);
            usedAfter.insert(match);
        } else {
            pairing.deleted << i;
        }
    }
    for (int j = 0; j < after.rows.size(); ++j) {
        if (!usedAfter.contains(j))
            pairing.added << j;
    }
    return pairing;
}

void addChange(QList<ChangeReport::Group> &groups, ChangeReport::Kind kind, const QString &name,
               const QString &detail)
{
    if (groups.isEmpty() || groups.last().kind != kind)
        groups << ChangeReport::Group{kind, {}};
    groups.last().changes << ChangeReport::Change{name, detail};
}

// Rows of assayCalibration or assayItem changed in place, deleted or added.
void compareTable(QList<ChangeReport::Group> &groups, ChangeReport::Kind kind,
                  const DataSnapshot::Table &before, const DataSnapshot::Table &after)
{
    if (!before.exists || !after.exists)
        return;
    const RowPairing pairing = pairRows(before, after);
    for (const auto &[i, j] : pairing.kept) {
        const QStringList changed = differences(before, before.rows.at(i), after, after.rows.at(j));
        if (!changed.isEmpty())
            addChange(groups, kind, rowName(before.rows.at(i)),
                      QStringLiteral("%1 (%2): %3").arg(rowName(before.rows.at(i)),
                                                        idText(before.rows.at(i)), changed.join(QLatin1String(", "))));
    }
    for (const auto &[i, j] : pairing.rewritten) {
        const QString name = rowName(before.rows.at(i));
        QStringList changed{QStringLiteral("id %1 -> %2").arg(before.rows.at(i).rowid).arg(after.rows.at(j).rowid)};
        changed << differences(before, before.rows.at(i), after, after.rows.at(j));
        addChange(groups, kind, name, QStringLiteral("%1: %2").arg(name, changed.join(QLatin1String(", "))));
    }
    for (const int i : pairing.deleted) {
        const QString name = rowName(before.rows.at(i));
        addChange(groups, kind, name, QStringLiteral("%1 (%2): deleted; it held %3")
                                          .arg(name, idText(before.rows.at(i)), contents(before, before.rows.at(i))));
    }
    for (const int j : pairing.added) {
        const QString name = rowName(after.rows.at(j));
        addChange(groups, kind, name, QStringLiteral("%1 (%2): new").arg(name, idText(after.rows.at(j))));
    }
}

} // namespace

DataSnapshot DataSnapshot::take(const QSqlDatabase &db)
{
    DataSnapshot snapshot;
    QSqlQuery query(db);
    // A file without the profile table (data.db) has no settings.
    if (describeTable(db, QStringLiteral("profile"), snapshot).exists) {
        if (query.exec(QStringLiteral("select name, quote(value) from profile"))) {
            while (query.next())
                snapshot.settings.insert(query.value(0).toString(), query.value(1).toString());
        }
        if (query.lastError().isValid())
            noteFailure(snapshot, query);
        if (query.exec(QStringLiteral("select name, quote(value) from profile where name in "
                                      "(select name from profile group by name having count(*) > 1) "
                                      "order by name, rowid"))) {
            while (query.next())
                snapshot.duplicateSettings[query.value(0).toString()] << query.value(1).toString();
        }
        if (query.lastError().isValid())
            noteFailure(snapshot, query);
    }
    snapshot.reagents = readTable(db, QStringLiteral("reagent"), snapshot);
    snapshot.calibrations = readTable(db, QStringLiteral("assayCalibration"), snapshot);
    snapshot.items = readTable(db, QStringLiteral("assayItem"), snapshot);
    if (!snapshot.reagents.exists)
        return snapshot;
    QStringList tables;
    if (query.exec(QStringLiteral("select name from sqlite_master where type = 'table' and name not like 'sqlite_%' "
                                  "and name <> 'reagent' order by name"))) {
        while (query.next())
            tables << query.value(0).toString();
    }
    if (query.lastError().isValid())
        noteFailure(snapshot, query);
    for (const QString &name : std::as_const(tables)) {
        Table table = describeTable(db, name, snapshot);
        const QString column = reagentColumn(db, name, table.columns);
        if (column.isEmpty())
            continue;
        readRows(db, table, snapshot, column);
        snapshot.links << Link{name, column, table};
    }
    return snapshot;
}

const ChangeReport::Group *ChangeReport::group(Kind kind) const
{
    for (const Group &g : groups) {
        if (g.kind == kind)
            return &g;
    }
    return nullptr;
}

ChangeReport ChangeReport::compare(const DataSnapshot &before, const DataSnapshot &after)
{
    ChangeReport report;
    QList<Group> &groups = report.groups;

    for (auto it = after.settings.cbegin(); it != after.settings.cend(); ++it) {
        const auto old = before.settings.constFind(it.key());
        if (old != before.settings.cend() && *old != *it)
            addChange(groups, SettingsReset, it.key(),
                      QStringLiteral("%1: %2 -> %3").arg(it.key(), shown(*old), shown(*it)));
    }
    for (auto it = after.settings.cbegin(); it != after.settings.cend(); ++it) {
        if (!before.settings.contains(it.key()))
            addChange(groups, SettingsAdded, it.key(), QString());
    }
    for (auto it = before.settings.cbegin(); it != before.settings.cend(); ++it) {
        if (!after.settings.contains(it.key()))
            addChange(groups, SettingsRemoved, it.key(), QStringLiteral("%1: was %2").arg(it.key(), shown(*it)));
    }

    // Reagents: those deleted for good, then those deleted and inserted again
    // (a new id, perhaps new values) or inserted new.
    QMap<qint64, QString> renumbered;   // old id -> what became of it
    QSet<qint64> gone;                  // old ids no row has any more under that name
    if (before.reagents.exists && after.reagents.exists) {
        const DataSnapshot::Table &old = before.reagents;
        const DataSnapshot::Table &now = after.reagents;
        const RowPairing pairing = pairRows(old, now);
        for (const int i : pairing.deleted) {
            const DataSnapshot::Row &row = old.rows.at(i);
            addChange(groups, ReagentsDeleted, rowName(row),
                      QStringLiteral("%1 (%2): %3").arg(rowName(row), idText(row), contents(old, row)));
            gone.insert(row.rowid);
        }
        QList<Change> rewritten;
        for (const auto &[i, j] : pairing.kept) {
            const QStringList changed = differences(old, old.rows.at(i), now, now.rows.at(j));
            if (!changed.isEmpty())
                rewritten << Change{rowName(old.rows.at(i)),
                                    QStringLiteral("%1 (%2): %3").arg(rowName(old.rows.at(i)), idText(old.rows.at(i)),
                                                                      changed.join(QLatin1String(", ")))};
        }
        for (const auto &[i, j] : pairing.rewritten) {
            const DataSnapshot::Row &from = old.rows.at(i);
            const DataSnapshot::Row &to = now.rows.at(j);
            QStringList changed{QStringLiteral("id %1 -> %2").arg(from.rowid).arg(to.rowid)};
            changed << differences(old, from, now, to);
            rewritten << Change{rowName(from),
                                QStringLiteral("%1: %2").arg(rowName(from), changed.join(QLatin1String(", ")))};
            renumbered.insert(from.rowid, QStringLiteral("%1, now id %2").arg(rowName(from), QString::number(to.rowid)));
            gone.insert(from.rowid);
        }
        for (const int j : pairing.added) {
            const DataSnapshot::Row &row = now.rows.at(j);
            rewritten << Change{rowName(row), QStringLiteral("%1 (%2): new, %3")
                                                       .arg(rowName(row), idText(row), contents(now, row))};
        }
        // In the order of the rows after the upgrade, as the application lists them.
        std::stable_sort(rewritten.begin(), rewritten.end(), [&now](const Change &a, const Change &b) {
            const auto position = [&now](const QString &name) {
                for (int j = 0; j < now.rows.size(); ++j) {
                    if (rowName(now.rows.at(j)) == name)
                        return j;
                }
                return int(now.rows.size());
            };
            return position(a.name) < position(b.name);
        });
        if (!rewritten.isEmpty())
            groups << Group{ReagentsRewritten, rewritten};
    }

    compareTable(groups, CalibrationsChanged, before.calibrations, after.calibrations);
    compareTable(groups, ItemsChanged, before.items, after.items);

    // Rows elsewhere that held the id of a reagent that is gone or renumbered:
    // they now point at nothing, or at another reagent that took the id. A
    // row that pointed at no reagent may now point at a new one.
    if (before.reagents.exists && after.reagents.exists) {
        QHash<qint64, QString> nowById;
        for (const DataSnapshot::Row &row : after.reagents.rows)
            nowById.insert(row.rowid, rowName(row));
        QHash<qint64, QString> oldById;
        for (const DataSnapshot::Row &row : before.reagents.rows)
            oldById.insert(row.rowid, rowName(row));
        for (const DataSnapshot::Link &link : before.links) {
            for (const DataSnapshot::Row &row : link.rows.rows) {
                if (!row.linkedId)
                    continue;
                const qint64 id = *row.linkedId;
                const bool newlyTaken = !oldById.contains(id) && nowById.contains(id);
                if (!gone.contains(id) && !newlyTaken)
                    continue;
                const QString fate = newlyTaken
                    ? QStringLiteral("no reagent had id %1").arg(id)
                    : renumbered.contains(id)
                    ? QStringLiteral("reagent %1 was %2").arg(QString::number(id), renumbered.value(id))
                    : QStringLiteral("reagent %1 was %2, deleted").arg(QString::number(id), oldById.value(id));
                const QString target = newlyTaken
                    ? QStringLiteral("%1 %2 now points at %3").arg(link.column, QString::number(id), nowById.value(id))
                    : nowById.contains(id)
                    ? QStringLiteral("%1 %2 now points at %3, another reagent")
                          .arg(link.column, QString::number(id), nowById.value(id))
                    : QStringLiteral("%1 %2 now points at no reagent").arg(link.column, QString::number(id));
                QStringList values;
                for (const QString &column : link.rows.columns)
                    values << QStringLiteral("%1 %2").arg(column, shown(row.values.value(column)));
                addChange(groups, LinksLeft, link.table,
                          QStringLiteral("%1 row %2 (%3): %4; %5")
                              .arg(link.table, QString::number(row.rowid), values.join(QLatin1String(", ")),
                                   fate, target));
            }
        }
        // One summary name per table.
        for (Group &g : groups) {
            if (g.kind != LinksLeft)
                continue;
            QStringList seen;
            for (Change &change : g.changes) {
                if (seen.contains(change.name))
                    change.name.clear();
                else
                    seen << change.name;
            }
        }
    }
    // Settings that more than one row holds: which one the application
    // reads is not fixed, so a reset may not take.
    for (auto it = after.duplicateSettings.cbegin(); it != after.duplicateSettings.cend(); ++it) {
        QStringList values;
        for (const QString &value : *it)
            values << shown(value);
        addChange(groups, SettingsDuplicated, it.key(),
                  QStringLiteral("%1: %2 rows hold %3").arg(it.key(), QString::number(it->size()),
                                                           values.join(QLatin1String(", "))));
    }
    return report;
}

QString ChangeReport::heading(Kind kind, bool dryRun)
{
    struct Verb { const char *present; const char *past; const char *what; };
    static const Verb verbs[] = {
        {"reset", "reset", "settings"},
        {"add", "added", "settings"},
        {"remove", "removed", "settings"},
        {"delete", "deleted", "reagents"},
        {"rewrite", "rewrote", "reagents"},
        {"change", "changed", "assay calibrations"},
        {"change", "changed", "assay items"},
        {"leave", "left", "links to old reagent ids in"},
        {"leave", "left", "settings with more than one row (the profile table has no primary key, so the "
                          "application may read either: delete the stale rows)"},
    };
    const Verb &verb = verbs[kind];
    return dryRun ? QStringLiteral("would %1 %2").arg(QLatin1String(verb.present), QLatin1String(verb.what))
                  : QStringLiteral("%1 %2").arg(QLatin1String(verb.past), QLatin1String(verb.what));
}

QStringList ChangeReport::lines(const Group &group, bool dryRun)
{
    QStringList names;
    QStringList details;
    for (const Change &change : group.changes) {
        if (!change.name.isEmpty())
            names << change.name;
        if (!change.detail.isEmpty())
            details << QStringLiteral("    ") + change.detail;
    }
    return QStringList{QStringLiteral("  %1: %2").arg(heading(group.kind, dryRun), names.join(QLatin1String(", ")))}
           + details;
}
