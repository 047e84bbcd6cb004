#ifndef CHANGEREPORT_H
#define CHANGEREPORT_H

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>

#include <optional>

// The rows of a file's user data that an upgrade may delete or change: its
// settings, reagents, assay calibrations and assay items, and the rows of
// other tables that link to a reagent by its id. Values are kept as SQL
// literals (SQLite's quote()), so 240 and '240' stay apart and a text shows
// its quotes.
struct DataSnapshot
{
    struct Row
    {
        qint64 rowid = 0;
        QMap<QString, QString> values;   // column -> SQL literal
        // In a link's rows: the reagent id the link's value matches, as
        // SQLite compares it with reagent.id; none when it matches no id.
        std::optional<qint64> linkedId;
    };
    struct Table
    {
        QString name;
        QString keyColumn;      // the integer primary key (the rowid's alias), if any
        QStringList columns;    // in declaration order
        QList<Row> rows;        // in rowid order
        bool exists = false;
    };
    struct Link
    {
        QString table;          // a table with a column holding a reagent id
        QString column;
        Table rows;

    };

    QMap<QString, QString> settings;   // profile table: name -> SQL literal
    // Names with more than one row (a profile table without a primary key
    // keeps the old row beside the one a reset adds): name -> the values.
    QMap<QString, QStringList> duplicateSettings;
    Table reagents, calibrations, items;
    QList<Link> links;
    // Every query of the snapshot succeeded; else error says why not.
    bool complete = true;
    QString error;

    static DataSnapshot take(const QSqlDatabase &db);
};

// What an upgrade did to the user's data, old -> new, grouped for the report:
// each group is one summary line (a verb and the names) with one detail line
// per row that says what it held before and after.
struct ChangeReport
{
    enum Kind {
        SettingsReset, SettingsAdded, SettingsRemoved,
        ReagentsDeleted, ReagentsRewritten, CalibrationsChanged, ItemsChanged, LinksLeft, SettingsDuplicated
    };
    struct Change
    {
        QString name;     // for the summary line
        QString detail;   // the detail line; empty when the name says it all
    };
    struct Group
    {
        Kind kind;
        QList<Change> changes;
    };
    QList<Group> groups;   // in Kind order, only those with changes

    bool isEmpty() const { return groups.isEmpty(); }
    const Group *group(Kind kind) const;

    static ChangeReport compare(const DataSnapshot &before, const DataSnapshot &after);

    // The summary line's head for a kind: "reset settings", or in a dry run
    // "would reset settings".
    static QString heading(Kind kind, bool dryRun);
    // The group as report lines: the summary, then the details indented.
    static QStringList lines(const Group &group, bool dryRun);
};

#endif // CHANGEREPORT_H
