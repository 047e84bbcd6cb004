/*
 * Tests UpdateBase against a small SQLite file, t.db, made anew for each test. Each case builds
 * the file with execSql, opens an Upgrade on it and runs version lookups, single statements, row
 * copies or table rebuilds. It then ends the upgrade with update() or rollback() and reads the
 * file back with selectValue or selectRows. init() gives every test a fresh WorkingDirectory, and
 * cleanup() drops the default connection before that directory goes. WarningCapture collects the
 * log lines so that their count and wording can be compared.
 */
#include "updatebase.h"

#include "testsupport.h"

#include <QtSql/QSqlField>
#include <QtTest/QTest>

#include <memory>

using namespace testsupport;

namespace {

// An upgrade whose steps the test runs by hand; commit() ends its transaction.
class Upgrade : public UpdateBase
{
public:
    explicit Upgrade(const QString &file) : UpdateBase(file) {}
    // finish(true) ends the upgrade, and its result tells whether the upgrade held as a whole.
    // After a failed rebuild it is false even if later statements raised no error, as
    // failedRebuildFailsTheFile expects.
    bool update() override { return finish(true); }
    bool rebuild(const QString &table, const QString &create, const QStringList &indexes)
    {
        // Passes this file's name and line, so a failure warning points at the test.
        return rebuildTable(table, create, indexes, __FILE__, __LINE__);
    }
    // finish(false) gives up the upgrade. rollbackLeavesFileAsBefore expects it to return false
    // and to log a line containing "the upgrade failed".
    bool rollback() { return finish(false); }
};

// A relative name, so it resolves inside the current test's WorkingDirectory. It also appears as
// the "t.db:" prefix of the failure line checked in failedRebuildFailsTheFile.
const QString db = QStringLiteral("t.db");

} // namespace

class tst_UpdateBase : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void version_data();
    void version();
    void failedStatementIsOneWarningLine();
    void copyRowsKeepsValuesAndTypes();
    void copyRowsEdgeCases();
    void copyRowsWithValuesAndLeaveOut();
    void rebuildKeepsReferencesAndIndex();
    void rollbackLeavesFileAsBefore();
    void failedRebuildFailsTheFile_data();
    void failedRebuildFailsTheFile();

private:
    // Held by pointer so that init() can create a new directory per test and cleanup() can destroy
    // it at a known point.
    std::unique_ptr<WorkingDirectory> m_dir;
};

void tst_UpdateBase::init()
{
    m_dir = std::make_unique<WorkingDirectory>();
}

void tst_UpdateBase::cleanup()
{
    // Drops the default connection name before the directory holding t.db is removed, so the next
    // test opens its own file instead of reusing this one.
    QSqlDatabase::removeDatabase(QLatin1String(QSqlDatabase::defaultConnection));
    m_dir.reset();
}

void tst_UpdateBase::version_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<int>("expected");
    // Only an integer row counts: no table, an empty table, or text such as 'abc' all give version
    // 0.
    QTest::newRow("no version table") << QStringList{QStringLiteral("create table a(x)")} << 0;
    QTest::newRow("empty version table") << QStringList{QStringLiteral("create table version(version integer)")} << 0;
    QTest::newRow("text") << QStringList{QStringLiteral("create table version(version)"),
                                         QStringLiteral("insert into version values('abc')")} << 0;
    QTest::newRow("one") << QStringList{QStringLiteral("create table version(version integer)"),
                                        QStringLiteral("insert into version values(1)")} << 1;
}

void tst_UpdateBase::version()
{
    QFETCH(QStringList, setup);
    QFETCH(int, expected);
    QVERIFY(execSql(db, setup));
    Upgrade upgrade(db);
    QCOMPARE(upgrade.version(), expected);
    // The upgrade is finished even though nothing changed, so the file is released before cleanup.
    QVERIFY(upgrade.update());
}

void tst_UpdateBase::failedStatementIsOneWarningLine()
{
    QVERIFY(execSql(db, {QStringLiteral("create table counter(n integer)"),
                         QStringLiteral("insert into counter values(0)")}));
    Upgrade upgrade(db);
    QStringList warnings;
    {
        WarningCapture capture;
        // A failing exec returns false but does not end the upgrade. The next exec still runs,
        // update() still commits, and n ends at 1, not 2.
        QVERIFY(!upgrade.exec(QStringLiteral("update counter set n = n + 1 where nosuchcolumn = 1"), "some/file.cpp", 42));
        QVERIFY(upgrade.exec(QStringLiteral("update counter set n = n + 1"), "some/file.cpp", 43));
        warnings = capture.warnings();
    }
    QCOMPARE(warnings.size(), 1);
    // The line is the file, " ( ", the line number, " ): ", SQLite's message, then the statement
    // in square brackets.
    QCOMPARE(warnings[0], QStringLiteral("some/file.cpp ( 42 ):  no such column: nosuchcolumn Unable to execute statement : "
                                         "[ update counter set n = n + 1 where nosuchcolumn = 1 ]"));
    QVERIFY(upgrade.update());
    QCOMPARE(selectValue(db, QStringLiteral("select n from counter")).toInt(), 1);   // ran once
}

void tst_UpdateBase::copyRowsKeepsValuesAndTypes()
{
    QVERIFY(execSql(db, {
        QStringLiteral("create table src(id integer primary key, i integer, r real, t text, b blob, n)"),
        QStringLiteral("insert into src values(3, 7, 0.1, 'it''s', x'00ff27', NULL)"),
        QStringLiteral("insert into src values(9, 'text in integer', 1e300, '', x'', 5)"),
        QStringLiteral("insert into src values(12, -9223372036854775808, -0.0, 'x', NULL, 2.5)"),
        QStringLiteral("create table dst(id integer primary key, i integer, r real, t text, b blob, n)")}));
    // typeof and quote on every column make the comparison depend on SQLite's storage class and
    // exact literal, not only on the converted QVariant. This covers cases such as -0.0, 1e300,
    // text in an integer column, and an empty blob next to NULL.
    const QString probe = QStringLiteral(
        "select id, typeof(i), quote(i), typeof(r), quote(r), typeof(t), quote(t), typeof(b), quote(b), "
        "typeof(n), quote(n) from %1 order by id");
    const auto before = selectRows(db, probe.arg(QStringLiteral("src")));

    // Both ways through copyRows must leave dst identical to src under the same probe.
    for (bool rowByRow : {false, true}) {
        QVERIFY(execSql(db, {QStringLiteral("delete from dst")}));
        Upgrade upgrade(db);
        // A leave-out list, even of a name no row has, takes the row-by-row path.
        if (rowByRow)
            QVERIFY(upgrade.copyRows(QStringLiteral("dst"), QStringLiteral("src"), QSqlRecord(),
                                     {QStringLiteral("nothing")}));
        else
            QVERIFY(upgrade.copyRows(QStringLiteral("dst"), QStringLiteral("src")));
        QVERIFY(upgrade.update());
        QCOMPARE(selectRows(db, probe.arg(QStringLiteral("dst"))), before);
    }
}

void tst_UpdateBase::copyRowsEdgeCases()
{
    QVERIFY(execSql(db, {QStringLiteral("create table empty(a, b)"),
                         QStringLiteral("create table target(a, b)"),
                         QStringLiteral("create table wide(a, b, c)"),
                         QStringLiteral("insert into wide values(1, 2, 3)")}));
    Upgrade upgrade(db);
    // An empty source copies nothing and still succeeds.
    QVERIFY(upgrade.copyRows(QStringLiteral("target"), QStringLiteral("empty")));

    QStringList warnings;
    {
        WarningCapture capture;
        // A missing source is logged and counts as nothing to copy.
        QVERIFY(upgrade.copyRows(QStringLiteral("target"), QStringLiteral("missing")));
        // A column the target lacks fails the copy.
        QVERIFY(!upgrade.copyRows(QStringLiteral("target"), QStringLiteral("wide")));
        // ... unless it is left out.
        QVERIFY(upgrade.copyRows(QStringLiteral("target"), QStringLiteral("wide"), QSqlRecord(),
                                 {QStringLiteral("c")}));
        warnings = capture.warnings();
    }
    // Exactly two lines: one for the missing table and one for column c. The copy that leaves c
    // out logs nothing.
    QCOMPARE(warnings.size(), 2);
    QVERIFY2(warnings[0].contains(QStringLiteral("no such table: missing")), qPrintable(warnings[0]));
    QVERIFY2(warnings[1].contains(QStringLiteral("has no column named c")), qPrintable(warnings[1]));
    QVERIFY(upgrade.update());
    // Only one row arrives from wide, so the copy that failed on column c left no partial row
    // behind.
    QCOMPARE(selectRows(db, QStringLiteral("select a, b from target")), (QList<QVariantList>{{1, 2}}));
}

void tst_UpdateBase::copyRowsWithValuesAndLeaveOut()
{
    QVERIFY(execSql(db, {QStringLiteral("create table src(id integer primary key, a, secret)"),
                         QStringLiteral("insert into src values(1, 'one', 's1'), (2, 'two', 's2')"),
                         QStringLiteral("create table dst(id integer primary key, a, added)")}));
    QSqlRecord values;
    QSqlField a(QStringLiteral("a"), QMetaType(QMetaType::QString));
    a.setValue(QStringLiteral("overridden"));
    QSqlField added(QStringLiteral("added"), QMetaType(QMetaType::Int));
    added.setValue(7);
    values.append(a);
    values.append(added);
    Upgrade upgrade(db);
    // Fields in values replace or fill those columns for every row: a becomes "overridden" and
    // added becomes 7. The secret column is left out, and id is copied as it was.
    QVERIFY(upgrade.copyRows(QStringLiteral("dst"), QStringLiteral("src"), values, {QStringLiteral("secret")}));
    QVERIFY(upgrade.update());
    // typeof(added) being integer shows that the Int field is stored as an integer, not as text.
    QCOMPARE(selectRows(db, QStringLiteral("select id, a, added, typeof(added) from dst order by id")),
             (QList<QVariantList>{{1, QStringLiteral("overridden"), 7, QStringLiteral("integer")},
                                  {2, QStringLiteral("overridden"), 7, QStringLiteral("integer")}}));
}

void tst_UpdateBase::rebuildKeepsReferencesAndIndex()
{
    QVERIFY(execSql(db, {
        QStringLiteral("create table lookup(id integer primary key, abbr text, name text)"),
        QStringLiteral("create index lookup_index on lookup(abbr)"),
        QStringLiteral("insert into lookup values(4, 'ICU', 'Intensive care')"),
        QStringLiteral("create table entry(id integer primary key, abbr text)"),
        QStringLiteral("insert into entry values(1, 'icu')"),
        QStringLiteral("create view named as select entry.id, lookup.name from entry join lookup on lookup.abbr = entry.abbr"),
        QStringLiteral("create table log(n)"),
        QStringLiteral("create trigger entry_added after insert on entry begin "
                       "insert into log select count(*) from lookup; end")}));
    {
        Upgrade upgrade(db);
        // The index statements run after the new table is filled. They recreate lookup_index,
        // which the old table took with it.
        QVERIFY(upgrade.rebuild(QStringLiteral("lookup"),
                                QStringLiteral("create table lookup(id integer primary key, abbr text COLLATE NOCASE, name text)"),
                                {QStringLiteral("create index if not exists lookup_index on lookup (abbr)")}));
        QVERIFY(upgrade.update());
    }
    // The view and the trigger still name the table, which is now NOCASE.
    QCOMPARE(selectRows(db, QStringLiteral("select id, name from named")),
             (QList<QVariantList>{{1, QStringLiteral("Intensive care")}}));
    // This insert fires entry_added. A log value of 1 shows the trigger still reads lookup, and
    // that lookup kept its one row.
    QVERIFY(execSql(db, {QStringLiteral("insert into entry values(2, 'x')")}));
    QCOMPARE(selectValue(db, QStringLiteral("select n from log")).toInt(), 1);
    // The rebuilt table has its index, and no backup is left.
    QCOMPARE(selectValue(db, QStringLiteral("select tbl_name from sqlite_master where name = 'lookup_index'")).toString(),
             QStringLiteral("lookup"));
    // The backup carries a "_bak" suffix, as lookup_bak in the data rows shows. None may remain
    // after a successful rebuild.
    QCOMPARE(selectValue(db, QStringLiteral("select count(*) from sqlite_master where name like '%_bak'")).toInt(), 0);
    QVERIFY(selectValue(db, QStringLiteral("explain query plan select * from lookup where abbr = 'icu'"))
                .isValid());
    // The last row's detail column of the query plan names lookup_index, so the rebuilt index is
    // actually used for abbr.
    const auto plan = selectRows(db, QStringLiteral("explain query plan select * from lookup where abbr = 'icu'"));
    QVERIFY(plan.last().last().toString().contains(QStringLiteral("lookup_index")));
}

void tst_UpdateBase::rollbackLeavesFileAsBefore()
{
    QVERIFY(execSql(db, {QStringLiteral("create table a(x)"), QStringLiteral("insert into a values(1)")}));
    {
        Upgrade upgrade(db);
        // Return values are ignored: whatever these two steps did, the rollback must undo them.
        upgrade.renameTable(QStringLiteral("a"), QStringLiteral("a_bak"));
        upgrade.exec(QStringLiteral("create table a(x, y)"), __FILE__, __LINE__);
        // The warning is expected. If it is not emitted, QTest fails the test.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("the upgrade failed")));
        QVERIFY(!upgrade.rollback());
    }
    // Only "a" is left in sqlite_master: neither a_bak nor the two-column a survived.
    QCOMPARE(selectValue(db, QStringLiteral("select group_concat(name) from sqlite_master")).toString(),
             QStringLiteral("a"));
    QCOMPARE(selectValue(db, QStringLiteral("select x from a")).toInt(), 1);
}

void tst_UpdateBase::failedRebuildFailsTheFile_data()
{
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("create");
    QTest::addColumn<QString>("reason");   // in the failure line
    const QString create = QStringLiteral("create table lookup(id integer primary key, abbr text COLLATE NOCASE, name text)");
    // There is one row per step of a rebuild: renaming to the backup, creating the table and
    // copying the rows. Each reason is the step's phrase followed by SQLite's own message.
    QTest::newRow("rename: the backup table exists")
        << QStringList{QStringLiteral("create table lookup_bak(x)")} << create
        << "renaming it to lookup_bak: there is already another table or index with this name: lookup_bak";
    QTest::newRow("create fails") << QStringList() << QStringLiteral("create table lookup(id integer primary key,")
                                  << "creating it anew: incomplete input";
    // The added floor column exists in the old table but not in the new create, so copying the
    // rows fails.
    QTest::newRow("copy fails: a column the new table lacks")
        << QStringList{QStringLiteral("alter table lookup add column floor integer")} << create
        << "copying its rows: table lookup has no column named floor";
}

// A rebuild takes whole or fails the file: the line names the table and
// SQLite's reason, and the file is as before, with no statement after it run.
void tst_UpdateBase::failedRebuildFailsTheFile()
{
    QFETCH(QStringList, setup);
    QFETCH(QString, create);
    QFETCH(QString, reason);
    QVERIFY(execSql(db, QStringList{QStringLiteral("create table lookup(id integer primary key, abbr text, name text)"),
                                    QStringLiteral("insert into lookup values(4, 'ICU', 'Intensive care')")}
                            + setup));
    // This schema snapshot, taken before the upgrade, is compared afterwards to prove the file is
    // unchanged.
    const auto before = selectRows(db, QStringLiteral("select type, name, sql from sqlite_master order by name"));
    {
        Upgrade upgrade(db);
        QStringList warnings;
        {
            WarningCapture capture;
            QVERIFY(!upgrade.rebuild(QStringLiteral("lookup"), create, {}));
            // Its result goes unchecked here. The schema comparison below shows that no table
            // named after was made.
            upgrade.exec(QStringLiteral("create table after(x)"), __FILE__, __LINE__);
            QVERIFY(!upgrade.update());
            warnings = capture.warnings();
        }
        // The failure line is the last warning. It starts with the file name taken from db, then
        // names the table and the failing step.
        QVERIFY2(warnings.last().startsWith(QStringLiteral("t.db: the upgrade failed; the file was left as it was. "
                                                           "the upgrade of the table lookup failed (") + reason),
                 qPrintable(warnings.last()));
    }
    QCOMPARE(selectRows(db, QStringLiteral("select type, name, sql from sqlite_master order by name")), before);
    // The row keeps its original uppercase 'ICU', and the table keeps its original columns.
    QCOMPARE(selectRows(db, QStringLiteral("select id, abbr, name from lookup")),
             (QList<QVariantList>{{4, QStringLiteral("ICU"), QStringLiteral("Intensive care")}}));
}

QTEST_GUILESS_MAIN(tst_UpdateBase)
#include "tst_updatebase.moc"
