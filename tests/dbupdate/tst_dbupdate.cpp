/*
 * Runs the built dbupdate on copies of an example installation (profile.db, data.db and qc.db) and
 * checks the files afterwards with SQL queries, dumps and SHA-256 sums. initTestCase upgrades one
 * installation once, and the read-only tests query that shared result through upgradedFile. The
 * other tests work in a fresh per-test directory that init makes and that loadExamples usually
 * fills. run() returns a Result whose exit code, output, warnings and time are compared, and sums
 * or dumps taken before a run show that a refused run changed nothing. Tests that change the
 * shared upgraded files copy them first, so the order in which tests run does not matter.
 */
#include "dbupdaterun.h"
#include "testsupport.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <memory>

using namespace testsupport;
using namespace dbupdaterun;

// The built dbupdate run in a scratch directory on the example installation
// (examples/*.sql) and variations of it; the files are inspected afterwards.
class tst_DbUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    // These functions read the installation that initTestCase upgraded, and none of them writes to
    // it; the ones that need to change a file work on a copy.
    void seededSettings_data();
    void seededSettings();
    void settingsRemovedAndKept();
    void reagents();
    void users();
    void profileCurveTrigger();
    void lookupTables();
    void patientTrigger();
    void otherDataKept();
    void warningLinesNameTheSource();

    // These functions run dbupdate in m_run, the per-test directory, most of them after loading a
    // fresh example installation there.
    void secondRunKeepsContent();
    void versionOneDataGetsOnlyTheTrigger();
    void newerVersionIsRefused_data();
    void newerVersionIsRefused();
    void fractionalVersionIsRefused();
    void noInstallationIsRefused_data();
    void noInstallationIsRefused();
    void initMakesAnInstallation();
    void missingQcIsMade();
    void failedCopyRollsBack_data();
    void failedCopyRollsBack();
    void lockedFileIsLeftAlone_data();
    void lockedFileIsLeftAlone();
    void translations_data();
    void translations();

private:
    // Joins name onto m_run. It names the shared directory during initTestCase and the current
    // test's directory after init.
    QString file(const QString &name) const { return m_run + QLatin1Char('/') + name; }
    void loadExamples();

    // Lives as long as the test object, so the upgrade made in initTestCase is shared by every
    // test function.
    QTemporaryDir m_upgradedDir;   // the example installation, upgraded once
    QString m_upgraded;
    // Kept so that warningLinesNameTheSource can check what the first upgrade printed.
    Result m_upgradeResult;
    // Made anew in init. Assigning a new one destroys the previous QTemporaryDir, which removes
    // the earlier test's files.
    std::unique_ptr<QTemporaryDir> m_root;   // per test: root/run is where dbupdate runs
    // This is root/run, not root itself, so that translations can put .qm files in the parent
    // directory, which dbupdate also searches.
    QString m_run;
};

// Loads into whatever directory m_run names when it is called: the shared one from initTestCase,
// the per-test one from a test function.
void tst_DbUpdate::loadExamples()
{
    loadInstallation(m_run);
}

void tst_DbUpdate::initTestCase()
{
    QVERIFY(m_upgradedDir.isValid());
    // m_run is pointed at the shared directory only so that loadExamples fills it; init points
    // m_run somewhere else before each test function.
    m_run = m_upgraded = m_upgradedDir.path();
    loadExamples();
    // A non-zero exit here fails initTestCase, and Qt Test then runs none of the other test
    // functions.
    m_upgradeResult = run(m_upgraded);
    QCOMPARE(m_upgradeResult.exitCode, 0);
}

void tst_DbUpdate::init()
{
    // Replacing the pointer deletes the previous test's directory, so every test starts from an
    // empty root.
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_run = m_root->filePath(QStringLiteral("run"));
    // Only root exists at this point, so the run subdirectory has to be made here.
    QVERIFY(QDir().mkpath(m_run));
}

// Takes the directory as a parameter so the read-only tests always reach the shared upgraded
// files, whatever m_run names at the time.
static QString upgradedFile(const QString &dir, const char *name)
{
    return dir + QLatin1Char('/') + QLatin1String(name);
}

void tst_DbUpdate::seededSettings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    // quote() puts text in single quotes and leaves numbers bare, so '1/10' is text and 3 is an
    // integer; together with typeof this tells a number stored as text apart from a real number.
    QTest::addColumn<QString>("value");   // as quote() writes it

    // Reset on every run (user changes undone)...
    QTest::newRow("FIB/report/dilution") << "FIB/report/dilution" << "text" << "'1/10'";
    QTest::newRow("dilution") << "dilution" << "text"
        << "'梯度1;1/5;1/10;1/20;1/30,梯度2;1/5;1/10;1/20;1/30;1/40,梯度3;1/1;1/2;1/4;1/8,梯度4;1/1;3/4;1/2;1/4'";
    QTest::newRow("patient/sampleType") << "patient/sampleType" << "text" << "'样本类型'";
    QTest::newRow("DD/mix/times") << "DD/mix/times" << "integer" << "3";
    QTest::newRow("DD/max_clot_time") << "DD/max_clot_time" << "integer" << "240";
    QTest::newRow("specialValue/DD/P") << "specialValue/DD/P" << "real" << "0.1";
    QTest::newRow("DD/priority") << "DD/priority" << "integer" << "10";
    QTest::newRow("reagent/initVolume") << "reagent/initVolume" << "text" << "'初始量[ul]'";
    QTest::newRow("reagent/alarmLimit") << "reagent/alarmLimit" << "text" << "'报警限[ul]'";
    QTest::newRow("reagent/interruptLimit") << "reagent/interruptLimit" << "text" << "'中断限[ul]'";
    QTest::newRow("patient/hospitalNo") << "patient/hospitalNo" << "text" << "'住院号'";
    // ... added when missing, a user's value kept.
    QTest::newRow("schedule/sample kept") << "schedule/sample" << "integer" << "8";
    QTest::newRow("schedule/test/PT kept") << "schedule/test/PT" << "integer" << "31";
    QTest::newRow("schedule/reagent") << "schedule/reagent" << "integer" << "6";
    QTest::newRow("schedule/mix") << "schedule/mix" << "integer" << "2";
    QTest::newRow("schedule/dilution") << "schedule/dilution" << "integer" << "12";
    QTest::newRow("schedule/dilution/1/10") << "schedule/dilution/1/10" << "integer" << "12";
    QTest::newRow("schedule/dilution/1/20") << "schedule/dilution/1/20" << "integer" << "17";
    QTest::newRow("schedule/dilution/1/40") << "schedule/dilution/1/40" << "integer" << "22";
    QTest::newRow("schedule/clean") << "schedule/clean" << "integer" << "10";
    QTest::newRow("schedule/test/FIB/table") << "schedule/test/FIB/table" << "text" << "'0.2,25;0.1,35;0.05,45;0.025,65'";
    QTest::newRow("schedule/test/APTT") << "schedule/test/APTT" << "integer" << "50";
    QTest::newRow("schedule/test/TT") << "schedule/test/TT" << "integer" << "35";
    // Adds one row for each of these tests, all expected at 30; the full setting name serves as
    // the row tag.
    for (const char *test : {"II", "V", "VII", "X", "VIII", "IX", "XI", "XII"}) {
        const QString name = QStringLiteral("schedule/test/") + QLatin1String(test);
        QTest::newRow(qPrintable(name)) << name << "integer" << "30";
    }
    QTest::newRow("analyst/FIB/odPercent") << "analyst/FIB/odPercent" << "real" << "0.5";
    QTest::newRow("analyst/FIB/odThreshold") << "analyst/FIB/odThreshold" << "text"
        << "'4,0.01; 6,0.005; 10,0.003; 20,0.0015; 40,0.001'";
    // Settings the upgrade does not know stay as they were.
    QTest::newRow("statim_sample_prefix") << "statim_sample_prefix" << "text" << "'E'";
}

void tst_DbUpdate::seededSettings()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QString, value);
    // The name is put straight into the SQL text; none of the names in the table contains a quote.
    const auto rows = selectRows(upgradedFile(m_upgraded, "profile.db"),
        QStringLiteral("select typeof(value), quote(value) from profile where name = '%1'").arg(name));
    // Exactly one row: a missing setting gives 0 and a duplicate name gives 2, and both fail here.
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0][0].toString(), type);
    QCOMPARE(rows[0][1].toString(), value);
}

void tst_DbUpdate::settingsRemovedAndKept()
{
    const QString profile = upgradedFile(m_upgraded, "profile.db");
    // In LIKE the pattern is matched without regard to case, and '%' stands for any prefix, so
    // every setting whose name ends in /disable is counted.
    QCOMPARE(selectValue(profile, QStringLiteral("select count(*) from profile where name like '%/disable'")).toInt(), 0);
    // These are the versions the upgrade writes: 1 for profile.db and 2 for data.db, the same
    // "newest" values that newerVersionIsRefused expects in its message.
    QCOMPARE(selectRows(profile, QStringLiteral("select * from version")), (QList<QVariantList>{{1}}));
    QCOMPARE(selectRows(upgradedFile(m_upgraded, "data.db"), QStringLiteral("select * from version")),
             (QList<QVariantList>{{2}}));
    QCOMPARE(selectValue(profile, QStringLiteral("select funX from assayCalibration where name = 'DD'")).toString(),
             QStringLiteral("Log"));
    QCOMPARE(selectValue(profile, QStringLiteral("select funX from assayCalibration where name = 'FIB'")).toString(),
             QStringLiteral("Log"));
    QCOMPARE(selectValue(profile, QStringLiteral("select precision from assayItem where name = 'OD'")).toInt(), 0);
    QCOMPARE(selectValue(profile, QStringLiteral("select precision from assayItem where name = 'PT'")).toInt(), 1);
}

void tst_DbUpdate::reagents()
{
    // Ordered by id, so the expected list below is in id order.
    const auto rows = selectRows(upgradedFile(m_upgraded, "profile.db"),
        QStringLiteral("select type, name, initVolume, alarmLimit, vialType, lot from reagent order by id"));
    const QList<QVariantList> expected{
        {1, QStringLiteral("PT reagent"), 4000, 300, 1, QStringLiteral("P-77")},
        {1, QStringLiteral("APTT reagent"), 4000, 300, 1, QStringLiteral("A-12")},
        {0, QStringLiteral("Latex"), 2000, 200, 3, QString()},
        {2, QStringLiteral("Saline"), 6500, 200, 6, QString()},
        {2, QStringLiteral("Buffer(PT)"), 6500, 200, 6, QString()},
        {2, QStringLiteral("Buffer(APTT)"), 6500, 200, 6, QString()},
        {2, QStringLiteral("Buffer(FIB)"), 6500, 200, 6, QString()},
        {2, QStringLiteral("Buffer(TT)"), 6500, 200, 6, QString()},
        {2, QStringLiteral("Buffer(DD)"), 6500, 200, 6, QString()},
        {2, QStringLiteral("Buffer(EX)"), 6500, 200, 6, QString()},
        {2, QStringLiteral("Buffer(EN)"), 6500, 200, 6, QString()}};
    // The first five columns are compared as variants. The lot is compared as a string, so a NULL
    // lot and an empty one both match QString(); for example, Latex's lot gives "" either way.
    QCOMPARE(rows.size(), expected.size());
    for (int i = 0; i < rows.size(); ++i) {
        QCOMPARE(rows[i].mid(0, 5), expected[i].mid(0, 5));
        QCOMPARE(rows[i][5].toString(), expected[i][5].toString());
    }
}

void tst_DbUpdate::users()
{
    const QString profile = upgradedFile(m_upgraded, "profile.db");
    // This compares the CREATE statement exactly as SQLite stored it, tabs and newlines included,
    // so any change to the statement's layout fails it too.
    QCOMPARE(selectValue(profile, QStringLiteral("select sql from sqlite_master where name = 'user'")).toString(),
             QStringLiteral("CREATE TABLE user(\n\tid integer primary key,\n\tname text unique COLLATE NOCASE,\n"
                            "\tpassword text,\n\tlevel integer default 0,\n\thide integer default 0 )"));
    // quote(password) gives NULL for a missing password and '' for an empty one, so the two cannot
    // be confused. The ids keep their gaps, which shows the rows were kept with their ids.
    QCOMPARE(selectRows(profile, QStringLiteral("select id, name, quote(password), level, hide from user order by id")),
             (QList<QVariantList>{{1, QStringLiteral("admin"), QStringLiteral("'e10adc3949ba59abbe56e057f20f883e'"), 9, 0},
                                  {2, QStringLiteral("李医生"), QStringLiteral("NULL"), 1, 0},
                                  {5, QStringLiteral("Nurse Wang"), QStringLiteral("'c4ca4238a0b923820dcc509a6f75849b'"), 0, 0}}));
    // 'Admin' and 'admin' are the same user name now.
    QTemporaryDir copy;
    // The insert is made on a copy so that the shared upgraded file stays as the other tests
    // expect it.
    QVERIFY(QFile::copy(profile, copy.filePath(QStringLiteral("p.db"))));
    // The failing insert makes execSql log the SQLite error as a warning. ignoreMessage keeps that
    // warning out of the log, and the test fails if the warning never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("UNIQUE constraint failed: user.name")));
    QVERIFY(!execSql(copy.filePath(QStringLiteral("p.db")), {QStringLiteral("insert into user(name) values('Admin')")}));
}

void tst_DbUpdate::profileCurveTrigger()
{
    QTemporaryDir copy;
    const QString profile = copy.filePath(QStringLiteral("profile.db"));
    QVERIFY(QFile::copy(upgradedFile(m_upgraded, "profile.db"), profile));
    // Three inserts leave two rows, which shows that the second row for curve 1 and slope replaced
    // the first instead of being added.
    QVERIFY(execSql(profile, {QStringLiteral("insert into curveInfo values(1, 'slope', 0.5)"),
                              QStringLiteral("insert into curveInfo values(1, 'slope', 0.7)"),   // replaces
                              QStringLiteral("insert into curveInfo values(2, 'slope', 0.9)")}));
    QCOMPARE(selectValue(profile, QStringLiteral("select count(*) from curveInfo")).toInt(), 2);
    // Deleting curve 1 has to clear its rows from all four tables. Curve 2's rows have to remain,
    // which shows the delete is limited to curveId 1.
    QVERIFY(execSql(profile, {QStringLiteral("delete from curve where id = 1")}));
    for (const char *table : {"curvePoint", "curveVariable", "curveReagent", "curveInfo"}) {
        QCOMPARE(selectValue(profile, QStringLiteral("select count(*) from %1 where curveId = 1").arg(QLatin1String(table))).toInt(), 0);
        QVERIFY(selectValue(profile, QStringLiteral("select count(*) from %1 where curveId = 2").arg(QLatin1String(table))).toInt() > 0);
    }
}

void tst_DbUpdate::lookupTables()
{
    const QString data = upgradedFile(m_upgraded, "data.db");
    // One list of expected rows for each entry of tables, in the same order. Ids keep their gaps,
    // and abbr keeps its letter case.
    const QList<QList<QVariantList>> rows{
        {{1, QStringLiteral("ICU"), QStringLiteral("重症监护室")}, {2, QStringLiteral("Card"), QStringLiteral("心内科")},
         {7, QStringLiteral("er"), QStringLiteral("急诊科")}},
        {{1, QStringLiteral("M"), QStringLiteral("男")}, {2, QStringLiteral("F"), QStringLiteral("女")}},
        {{1, QStringLiteral("R1"), QStringLiteral("Room 1")}, {3, QStringLiteral("r3"), QStringLiteral("Room 3")}},
        {{1, QStringLiteral("DVT"), QStringLiteral("深静脉血栓")}, {2, QStringLiteral("Af"), QStringLiteral("房颤")}},
        {{1, QStringLiteral("zhang"), QStringLiteral("张医生")}, {4, QStringLiteral("LI"), QStringLiteral("李医生")}},
        {{1, QStringLiteral("op1"), QStringLiteral("Operator One")}}};
    const QStringList tables{QStringLiteral("department"), QStringLiteral("sex"), QStringLiteral("treatmentRoom"),
                             QStringLiteral("diagnosis"), QStringLiteral("doctor"), QStringLiteral("operator")};
    for (int i = 0; i < tables.size(); ++i) {
        const QString &t = tables[i];
        // Every lookup table must have this exact schema, with abbr compared without regard to
        // case.
        QCOMPARE(selectValue(data, QStringLiteral("select sql from sqlite_master where name = '%1'").arg(t)).toString(),
                 QStringLiteral("CREATE TABLE %1(\n\tid integer primary key,\n\tabbr text COLLATE NOCASE,\n\tname text)").arg(t));
        // Each table needs an index named <table>_index that belongs to that table.
        QCOMPARE(selectValue(data, QStringLiteral("select tbl_name from sqlite_master where type = 'index' and name = '%1_index'").arg(t)).toString(), t);
        QCOMPARE(selectRows(data, QStringLiteral("select id, abbr, name from %1 order by id").arg(t)), rows[i]);
    }
    // In LIKE '_' matches any one character, so this counts every object whose name ends in "bak"
    // after at least one character, which covers the _bak names.
    QCOMPARE(selectValue(data, QStringLiteral("select count(*) from sqlite_master where name like '%_bak'")).toInt(), 0);
    // Looking up 'icu' finds the row stored as ICU only because abbr is COLLATE NOCASE.
    QCOMPARE(selectValue(data, QStringLiteral("select name from department where abbr = 'icu'")).toString(),
             QStringLiteral("重症监护室"));
    // The view over department still works and now matches without case.
    QCOMPARE(selectRows(data, QStringLiteral("select patientId, department from patientDepartment order by patientId")),
             (QList<QVariantList>{{1, QStringLiteral("重症监护室")}, {2, QStringLiteral("心内科")},
                                  {3, QVariant(QMetaType::fromType<QString>())}, {4, QStringLiteral("急诊科")}}));
}

void tst_DbUpdate::patientTrigger()
{
    QTemporaryDir copy;
    // The triggers are exercised on a copy, so the shared data.db stays unchanged.
    const QString data = copy.filePath(QStringLiteral("data.db"));
    QVERIFY(QFile::copy(upgradedFile(m_upgraded, "data.db"), data));
    // The second detail row for patient 1 and item PT must replace the first. Patient 9 shares
    // patient 1's sample number, and exam 9 is given a different day.
    QVERIFY(execSql(data, {
        QStringLiteral("insert into detail(patientId, item, info) values(1, 'PT', 'channel 1')"),
        QStringLiteral("insert into detail(patientId, item, info) values(1, 'PT', 'channel 2')"),   // replaces
        QStringLiteral("insert into detail(patientId, item, info) values(2, 'FIB', 'channel 3')"),
        // another patient row with the same sample number and day
        QStringLiteral("insert into patient(id, sampleNo, date) values(9, '1', '2026-03-01')"),
        QStringLiteral("insert into exam values(9, '1', '2026-03-02', 'TT')")}));
    QCOMPARE(selectValue(data, QStringLiteral("select info from detail where patientId = 1")).toString(),
             QStringLiteral("channel 2"));
    // Exam 9's day differs from patient 9's, so it has to survive this delete; the expected id
    // list shows which exam rows remain.
    QVERIFY(execSql(data, {QStringLiteral("delete from patient where id = 9")}));
    // exam rows go by sample number and day, whichever patient row owns them
    QCOMPARE(selectValue(data, QStringLiteral("select group_concat(id) from (select id from exam order by id)")).toString(), QStringLiteral("3,4,9"));
    // Deleting patient 1 must clear its rows from result, patientExtra, curve and detail, while
    // patient 2's detail and curve rows stay.
    QVERIFY(execSql(data, {QStringLiteral("delete from patient where id = 1")}));
    for (const char *table : {"result", "patientExtra", "curve", "detail"})
        QCOMPARE(selectValue(data, QStringLiteral("select count(*) from %1 where patientId = 1").arg(QLatin1String(table))).toInt(), 0);
    QCOMPARE(selectValue(data, QStringLiteral("select count(*) from detail where patientId = 2")).toInt(), 1);
    QCOMPARE(selectValue(data, QStringLiteral("select count(*) from curve where patientId = 2")).toInt(), 1);
}

void tst_DbUpdate::otherDataKept()
{
    const QString data = upgradedFile(m_upgraded, "data.db");
    // sampleType and hospitalNo come back as null strings, so the columns exist but the upgrade
    // filled nothing into the old row.
    QCOMPARE(selectRows(data, QStringLiteral("select id, sampleNo, date, name, age, department, sampleType, hospitalNo from patient where id = 1")),
             (QList<QVariantList>{{1, QStringLiteral("1"), QStringLiteral("2026-03-01"), QStringLiteral("张三"), 45,
                                   QStringLiteral("ICU"), QVariant(QMetaType::fromType<QString>()),
                                   QVariant(QMetaType::fromType<QString>())}}));
    // The curve blob is compared as hex, so every byte must come through the upgrade unchanged.
    QCOMPARE(selectValue(data, QStringLiteral("select hex(curve) from curve where patientId = 1")).toString(),
             QStringLiteral("000000000000000100000000000000003FE0000000000000000000023FF00000000000004000000000000000"));
    QTemporaryDir original;
    loadExample(original.filePath(QStringLiteral("qc.db")), QStringLiteral("qc.sql"));
    // qc.db is compared by dump against a fresh load of qc.sql, so the upgrade must leave its
    // content exactly as loaded.
    QCOMPARE(dump(upgradedFile(m_upgraded, "qc.db")), dump(original.filePath(QStringLiteral("qc.db"))));
}

void tst_DbUpdate::warningLinesNameTheSource()
{
    // On the example installation nothing fails: the defaults the user
    // already has are kept without a warning (the report lists them).
    QCOMPARE(m_upgradeResult.warnings, QString());
    // The report names exactly the two settings that seededSettings expects to keep the user's
    // value.
    QVERIFY2(m_upgradeResult.output.contains(QLatin1String("  kept settings the user had: schedule/sample, "
                                                           "schedule/test/PT\n")),
             qPrintable(m_upgradeResult.output));
    // A statement that fails is one line naming the statement and its source.
    loadExamples();
    // Without assayItem, the upgrade's update of OD's precision fails.
    QVERIFY(execSql(file(QStringLiteral("profile.db")), {QStringLiteral("drop table assayItem")}));
    const Result result = run(m_run);
    // A failing statement is reported as a warning, but the run still succeeds.
    QCOMPARE(result.exitCode, 0);
    const QStringList lines = result.warnings.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    // The source path may begin with any number of ../ parts, depending on where the build ran.
    // Then come a number in parentheses, the SQLite message, and the failed statement in brackets.
    const QRegularExpression line(QStringLiteral(
        "^(\\.\\./)*dbupdate/updateprofile\\.cpp \\( \\d+ \\):  no such table: assayItem .* : "
        "\\[ update assayItem set precision=0 where name='OD' \\]$"));
    QVERIFY2(line.match(lines.first()).hasMatch(), qPrintable(lines.first()));
}

// A second run resets the same settings and reagents again: the content is
// the same, though rewritten rows move to the end of their tables and the
// rewritten reagents get new ids.
void tst_DbUpdate::secondRunKeepsContent()
{
    // Replaces each reagent id with # and sorts the dump's lines. A row rewritten at the end of
    // its table, or a reagent renumbered from 3 to 12, then still compares equal; only which lines
    // occur, and how often, is compared.
    const auto content = [](QString dump) {
        dump.replace(QRegularExpression(QStringLiteral("INSERT INTO reagent VALUES\\(\\d+,")),
                     QStringLiteral("INSERT INTO reagent VALUES(#,"));
        QStringList lines = dump.split(QLatin1Char('\n'));
        lines.sort();
        return lines;
    };
    loadExamples();
    // The baseline is the first run's result, not the example files, since the first run changes
    // them.
    QCOMPARE(run(m_run).exitCode, 0);
    const QStringList files{QStringLiteral("profile.db"), QStringLiteral("data.db"), QStringLiteral("qc.db")};
    QList<QStringList> first;
    for (const QString &f : files)
        first << content(dump(file(f)));
    QCOMPARE(run(m_run).exitCode, 0);
    for (int i = 0; i < files.size(); ++i)
        QCOMPARE(content(dump(file(files[i]))), first[i]);
    // The second run must not change either version.
    QCOMPARE(selectRows(file(QStringLiteral("profile.db")), QStringLiteral("select * from version")),
             (QList<QVariantList>{{1}}));
    QCOMPARE(selectRows(file(QStringLiteral("data.db")), QStringLiteral("select * from version")),
             (QList<QVariantList>{{2}}));
}

void tst_DbUpdate::versionOneDataGetsOnlyTheTrigger()
{
    // The statements below give data.db what a version-1 file has: the two patient columns, a
    // detail table and a version row of 1.
    loadExamples();
    // What a version-1 file looks like: the version 1 tables, the old trigger.
    QVERIFY(execSql(file(QStringLiteral("data.db")), {
        QStringLiteral("alter table patient add sampleType text"),
        QStringLiteral("alter table patient add hospitalNo text"),
        QStringLiteral("create table detail(id integer primary key, patientId integer, item text, info text)"),
        QStringLiteral("create table version(version integer)"),
        QStringLiteral("insert into version values(1)")}));
    // Dumped before the run, so strip can compare the two dumps.
    const QString before = dump(file(QStringLiteral("data.db")));
    QCOMPARE(run(m_run).exitCode, 0);
    QString after = dump(file(QStringLiteral("data.db")));
    // The new trigger deletes a patient's detail rows along with the patient.
    QVERIFY(after.contains(QStringLiteral("delete from detail where old.id = detail.patientId;")));
    // Apart from the trigger, the indexes of every run and the version,
    // nothing changed.
    const auto strip = [](QString text) {
        // The non-greedy .*?, which here also matches across newlines, stops at the first "end;"
        // line, so only the trigger is removed.
        text.remove(QRegularExpression(QStringLiteral("CREATE TRIGGER on_delete_patient.*?end;\n"),
                                       QRegularExpression::DotMatchesEverythingOption));
        // Every run makes indexes ending in these suffixes, so they may appear after the run
        // without counting as a change.
        text.remove(QRegularExpression(QStringLiteral("CREATE INDEX \\w+_(patientId|patientId_item|date|sampleNo_date)_index [^\n]*\n")));
        // The version row is removed from both dumps, since it is 1 before the run and 2 after it.
        return text.remove(QRegularExpression(QStringLiteral("INSERT INTO version VALUES\\(\\d\\);\n")));
    };
    QCOMPARE(strip(after), strip(before));
    QCOMPARE(selectRows(file(QStringLiteral("data.db")), QStringLiteral("select * from version")),
             (QList<QVariantList>{{2}}));
}

// A version of 1.5 is no version any software wrote: refused as it is, not
// rounded to version 2.
void tst_DbUpdate::fractionalVersionIsRefused()
{
    loadExamples();
    // The version is stored as the real 1.5; the check must not round it to 2.
    QVERIFY(execSql(file(QStringLiteral("data.db")), {QStringLiteral("create table version(version integer)"),
                                                      QStringLiteral("insert into version values(1.5)")}));
    const QByteArray before = sha256(file(QStringLiteral("data.db")));
    // --check is enough here: a refused version must already fail the check with exit code 1.
    const Result result = run(m_run, {QStringLiteral("--check")});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.warnings.contains(QLatin1String("data.db holds the version 1.5, which is no version of the "
                                                    "workstation software")), qPrintable(result.warnings));
    // No "version 2" in the output shows that 1.5 was not read as version 2.
    QVERIFY2(!result.output.contains(QLatin1String("version 2")), qPrintable(result.output));
    QCOMPARE(sha256(file(QStringLiteral("data.db"))), before);
}

void tst_DbUpdate::newerVersionIsRefused_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("newest");
    // newest is the highest version this dbupdate knows for the file, and it appears in the
    // expected message.
    QTest::newRow("profile.db at 7") << "profile.db" << 7 << 1;
    QTest::newRow("data.db at 9") << "data.db" << 9 << 2;
}

// A file written by newer software is not set back: nothing changes, in
// --check as in the real run, and one line says what to do.
void tst_DbUpdate::newerVersionIsRefused()
{
    QFETCH(QString, file);
    QFETCH(int, version);
    QFETCH(int, newest);
    loadExamples();
    // this->file is needed because the fetched local QString file hides the member function
    // file(). The delete leaves exactly one version row, whether or not the table already existed.
    QVERIFY(execSql(this->file(file), {QStringLiteral("create table if not exists version(version integer)"),
                                       QStringLiteral("delete from version"),
                                       QStringLiteral("insert into version values(%1)").arg(version)}));
    const QStringList files{QStringLiteral("profile.db"), QStringLiteral("data.db"), QStringLiteral("qc.db")};
    QList<QByteArray> before;
    for (const QString &f : files)
        before << sha256(this->file(f));
    // --check runs first. If it changed anything, the sums would already differ in the first pass.
    for (const QStringList &arguments : {QStringList{QStringLiteral("--check")}, QStringList()}) {
        const Result result = run(m_run, arguments);
        QCOMPARE(result.exitCode, 1);
        const QStringList lines = result.warnings.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QStringLiteral("%1 is at version %2, newer than version %3, the newest this "
                                                       "dbupdate knows").arg(file).arg(version).arg(newest)),
                 qPrintable(lines.first()));
        QVERIFY(lines.first().contains(QLatin1String("use the dbupdate that came with it")));
        // The output must contain no "->" at all.
        QVERIFY2(!result.output.contains(QLatin1String("->")), qPrintable(result.output));
        for (int i = 0; i < files.size(); ++i)
            QCOMPARE(sha256(this->file(files[i])), before[i]);
    }
}

// What is no installation is refused, and nothing is created: exit 1, one
// line naming the file and what to do, in --check as in the real run.
void tst_DbUpdate::noInstallationIsRefused_data()
{
    QTest::addColumn<QStringList>("keep");        // the example files kept
    QTest::addColumn<QString>("change");          // then done in the directory
    QTest::addColumn<QString>("message");
    const QStringList all{QStringLiteral("profile.db"), QStringLiteral("data.db"), QStringLiteral("qc.db")};
    // With keep empty, every example file is removed, so the directory is empty.
    QTest::newRow("empty directory") << QStringList() << QString() << "profile.db does not exist, so this folder holds no installation";
    QTest::newRow("only profile.db") << QStringList{QStringLiteral("profile.db")} << QString()
                                     << "data.db does not exist, so this folder holds no installation";
    QTest::newRow("zero-byte data.db") << all << "empty data.db" << "data.db is empty (0 bytes)";
    QTest::newRow("upper-case names") << all << "upper case" << "profile.db does not exist, but PROFILE.DB does";
    QTest::newRow("data.db a folder") << all << "folder data.db" << "data.db is not a file";
    QTest::newRow("data.db a broken link") << all << "broken link data.db" << "data.db is a link to ";
    QTest::newRow("data.db a text file") << all << "text data.db" << "Can't open data.db: file is not a database";
    QTest::newRow("data.db without its tables") << all << "other data.db" << "data.db has no patient table";
}

void tst_DbUpdate::noInstallationIsRefused()
{
    QFETCH(QStringList, keep);
    QFETCH(QString, change);
    QFETCH(QString, message);
#ifdef Q_OS_WIN
    // Both skipped cases depend on file-system behaviour that Windows does not have.
    if (change == QLatin1String("upper case"))
        QSKIP("Windows file names ignore letter case: PROFILE.DB is profile.db there");
    if (change == QLatin1String("broken link data.db"))
        QSKIP("QFile::link() makes a shortcut on Windows, which is no link the file system follows");
#endif
    loadExamples();
    QDir dir(m_run);
    // Only files are listed, so any folder in the directory stays; files not named in keep are
    // removed.
    for (const QString &f : dir.entryList(QDir::Files)) {
        if (!keep.contains(f))
            QVERIFY(dir.remove(f));
    }
    const QString data = file(QStringLiteral("data.db"));
    // Every change ending in " data.db" begins by removing data.db. For "folder data.db", for
    // example, the file is removed so the folder can take its name; "upper case" and the rows
    // without a change keep it.
    if (change == QLatin1String("empty data.db") || change.endsWith(QLatin1String(" data.db")))
        QVERIFY(QFile::remove(data));
    // Opening for writing makes a file of 0 bytes, which is closed when f goes out of scope.
    if (change == QLatin1String("empty data.db")) {
        QFile f(data);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (change == QLatin1String("upper case")) {
        // Each kept file gets an upper-case name, so PROFILE.DB exists but profile.db does not.
        for (const QString &f : keep)
            QVERIFY(dir.rename(f, f.toUpper()));
    } else if (change == QLatin1String("folder data.db")) {
        QVERIFY(dir.mkdir(QStringLiteral("data.db")));
    } else if (change == QLatin1String("broken link data.db")) {
        // The link points at gone.db, which does not exist, so data.db is a broken link.
        QVERIFY(QFile::link(file(QStringLiteral("gone.db")), data));
    } else if (change == QLatin1String("text data.db")) {
        QFile f(data);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Fills data.db with 4096 bytes of 'x', which is not a database file.
        f.write(QByteArray(4096, 'x'));
    } else if (change == QLatin1String("other data.db")) {
        // data.db was removed above, so this makes a new database that holds only a notes table
        // and no patient table.
        QVERIFY(execSql(data, {QStringLiteral("create table notes(text)")}));
    }
    // QDir::System is in the filter so that the broken link is listed too.
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    QStringList sums;
    for (const QString &f : entries)
        sums << QString::fromLatin1(sha256(dir.filePath(f)));

    for (const QStringList &arguments : {QStringList{QStringLiteral("--check")}, QStringList()}) {
        const Result result = run(m_run, arguments);
        QCOMPARE(result.exitCode, 1);
        const QStringList lines = result.warnings.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(message), qPrintable(lines.first()));
        QVERIFY2(!result.output.contains(QLatin1String("upgraded")), qPrintable(result.output));
        // The same entries before and after show that the run made no file, not even a temporary
        // one.
        QCOMPARE(dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), entries);   // nothing created
        QStringList after;
        for (const QString &f : entries)
            after << QString::fromLatin1(sha256(dir.filePath(f)));
        QCOMPARE(after, sums);
    }
}

// --init makes the three files at their current versions from the
// installed schema, in an empty directory only; the upgrade then finds
// nothing to change in the schema.
void tst_DbUpdate::initMakesAnInstallation()
{
    // --init together with --check must succeed and still leave the directory empty.
    const Result check = run(m_run, {QStringLiteral("--init"), QStringLiteral("--check")});
    QCOMPARE(check.exitCode, 0);
    QCOMPARE(QDir(m_run).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    const Result init = run(m_run, {QStringLiteral("--init")});
    QCOMPARE(init.exitCode, 0);
    // Listed by name, so the order is alphabetical.
    QCOMPARE(QDir(m_run).entryList(QDir::Files, QDir::Name),
             (QStringList{QStringLiteral("data.db"), QStringLiteral("profile.db"), QStringLiteral("qc.db")}));
    QCOMPARE(selectValue(file(QStringLiteral("profile.db")), QStringLiteral("select version from version")).toInt(), 1);
    QCOMPARE(selectValue(file(QStringLiteral("data.db")), QStringLiteral("select version from version")).toInt(), 2);
    // --init makes only the schema, so the profile table has no settings in it.
    QCOMPARE(selectValue(file(QStringLiteral("profile.db")), QStringLiteral("select count(*) from profile")).toInt(), 0);
    // An upgrade right after --init only reports the versions it found.
    const Result upgrade = run(m_run);
    QCOMPARE(upgrade.exitCode, 0);
    QVERIFY2(upgrade.output.contains(QLatin1String("profile.db: version 1\n")), qPrintable(upgrade.output));
    QVERIFY2(upgrade.output.contains(QLatin1String("data.db: version 2\n")), qPrintable(upgrade.output));

    // Not over an installation.
    const QByteArray profile = sha256(file(QStringLiteral("profile.db")));
    const Result again = run(m_run, {QStringLiteral("--init")});
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.warnings.contains(QLatin1String("is not empty")), qPrintable(again.warnings));
    QCOMPARE(sha256(file(QStringLiteral("profile.db"))), profile);
}

// A missing qc.db is made from the installed schema, with the owner, group
// and mode of profile.db; --check only says it would be.
void tst_DbUpdate::missingQcIsMade()
{
    loadExamples();
    QVERIFY(QFile::remove(file(QStringLiteral("qc.db"))));
    // profile.db gets a distinctive set of permissions, owner read and write only, which the new
    // qc.db must copy.
    QVERIFY(QFile::setPermissions(file(QStringLiteral("profile.db")), QFile::ReadOwner | QFile::WriteOwner));
    const Result check = run(m_run, {QStringLiteral("--check")});
    QCOMPARE(check.exitCode, 0);
    QVERIFY2(check.output.contains(QLatin1String("qc.db: does not exist; it would be made from the installed schema")),
             qPrintable(check.output));
    // --check only reports; qc.db must still be missing afterwards.
    QVERIFY(!QFileInfo::exists(file(QStringLiteral("qc.db"))));
    const Result result = run(m_run);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.output.contains(QLatin1String("qc.db: did not exist; made from the installed schema")),
             qPrintable(result.output));
    QCOMPARE(selectValue(file(QStringLiteral("qc.db")), QStringLiteral("select count(*) from sqlite_master where name = 'qc'")).toInt(), 1);
    // Only the permissions QFileInfo reports are compared, not the owner or group.
    QCOMPARE(QFileInfo(file(QStringLiteral("qc.db"))).permissions(), QFileInfo(file(QStringLiteral("profile.db"))).permissions());
    // No file matching *.partial may be left in the directory after the run.
    QCOMPARE(QDir(m_run).entryList({QStringLiteral("*.partial")}), QStringList());
}

void tst_DbUpdate::failedCopyRollsBack_data()
{
    QTest::addColumn<QString>("failing");       // the file whose copy fails
    QTest::addColumn<QString>("statement");     // makes it fail
    QTest::newRow("user") << "profile.db" << "alter table user add column email text";
    QTest::newRow("department") << "data.db" << "alter table department add column floor integer";
    QTest::newRow("operator, the last table") << "data.db" << "alter table operator add column shift text";
}

void tst_DbUpdate::failedCopyRollsBack()
{
    QFETCH(QString, failing);
    QFETCH(QString, statement);
    loadExamples();
    // The extra column makes the upgrade's copy of that table fail, which the "has no column
    // named" warning checks.
    QVERIFY(execSql(file(failing), {statement}));
    const QStringList files{QStringLiteral("profile.db"), QStringLiteral("data.db"), QStringLiteral("qc.db")};
    QStringList before;
    for (const QString &f : files)
        before << dump(file(f));

    const Result result = run(m_run);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.warnings.contains(QStringLiteral("has no column named")), qPrintable(result.warnings));
    QVERIFY(result.warnings.contains(failing + QStringLiteral(": the upgrade failed; the file was left as it was")));
    // The failing file is exactly as before; files after it are untouched.
    const int failed = files.indexOf(failing);
    for (int i = failed; i < files.size(); ++i)
        QCOMPARE(dump(file(files[i])), before[i]);
    if (failed > 0)
        QCOMPARE(selectValue(file(files[0]), QStringLiteral("select version from version")).toInt(), 1);
}

void tst_DbUpdate::lockedFileIsLeftAlone_data()
{
    QTest::addColumn<bool>("wal");       // data.db in WAL mode
    QTest::addColumn<QString>("hold");   // what the running application holds
    // The running application is imitated by a second connection that holds a transaction, or just
    // the open file, while dbupdate runs.
    QTest::newRow("a write transaction") << false << "BEGIN IMMEDIATE";
    // A reader too: the upgrade waits for it once, up front, not at every
    // cache spill and again at COMMIT.
    QTest::newRow("a read transaction") << false << "BEGIN";
    // In WAL mode neither would block a writer: another connection that has
    // the file open at all counts as in use.
    QTest::newRow("WAL: a read transaction") << true << "BEGIN";
    QTest::newRow("WAL: the file open, no transaction") << true << QString();
}

void tst_DbUpdate::lockedFileIsLeftAlone()
{
    QFETCH(bool, wal);
    QFETCH(QString, hold);
    loadExamples();
    // WAL is switched on before the holder connection opens the file.
    if (wal)
        sqlite3(file(QStringLiteral("data.db")), "pragma journal_mode=wal;\n");
    const QString before = dump(file(QStringLiteral("data.db")));
    const QByteArray profileBefore = sha256(file(QStringLiteral("profile.db")));
    Result result;
    Result check;
    {
        // The block ends before removeDatabase, so db and lock are destroyed first; otherwise Qt
        // warns that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
        db.setDatabaseName(file(QStringLiteral("data.db")));
        QVERIFY(db.open());
        QSqlQuery lock(db);
        if (!hold.isEmpty())
            QVERIFY(lock.exec(hold));
        // In SQLite, BEGIN takes no lock until the first read, so this select is what makes a
        // plain BEGIN hold a read lock.
        QVERIFY(lock.exec(QStringLiteral("select count(*) from patient")) && lock.next());
        if (hold.isEmpty())
            lock.finish();
        // Both runs happen while the lock is held, so --check must see the file in use as well.
        check = run(m_run, {QStringLiteral("--check")});
        result = run(m_run);
        // The query is released before the ROLLBACK ends the transaction.
        lock.finish();
        if (!hold.isEmpty())
            QVERIFY(lock.exec(QStringLiteral("ROLLBACK")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    QCOMPARE(check.exitCode, 1);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.warnings.contains(QStringLiteral("data.db is in use by another program")), qPrintable(result.warnings));
    QVERIFY2(result.warnings.contains(QStringLiteral("close the workstation application")), qPrintable(result.warnings));
    // --check reports exactly what the real run does.
    QCOMPARE(check.warnings, result.warnings);
    // One wait of at most 5 s for the whole run.
    QVERIFY2(result.milliseconds < 7000, qPrintable(QString::number(result.milliseconds)));
    QCOMPARE(dump(file(QStringLiteral("data.db"))), before);
    // Every file is checked before any is changed: profile.db too is as before.
    QCOMPARE(sha256(file(QStringLiteral("profile.db"))), profileBefore);
}

void tst_DbUpdate::translations_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("sampleType");
    QTest::addColumn<QString>("dilutionStart");   // the first two series names

    // With no translation named, the built-in texts are used.
    QTest::newRow("none") << QStringList() << "样本类型" << "梯度1;1/5;1/10;1/20;1/30,梯度2;";
    // A name that cannot be found falls back to the built-in texts and gives the one warning
    // checked below.
    QTest::newRow("nothing loadable") << QStringList{QStringLiteral("nothing")} << "样本类型" << "梯度1;1/5;1/10;1/20;1/30,梯度2;";
    // "both" is the English file in "." and the French one in "..".
    QTest::newRow("found in . before ..") << QStringList{QStringLiteral("both")} << "Sample type"
                                          << "Gradient 1;1/5;1/10;1/20;1/30,Gradient 2;";
    QTest::newRow("found in ..") << QStringList{QStringLiteral("parent_only")} << "Type d'échantillon"
                                 << "Gamme 1;1/5;1/10;1/20;1/30,Gamme 2;";
    // The translator installed last is asked first; texts it lacks come
    // from the other one.
    QTest::newRow("two, apostrophe last") << QStringList{QStringLiteral("dbupdate_en"), QStringLiteral("dbupdate_apostrophe")}
                                          << "Patient's sample" << "Series 'A';1/5;1/10;1/20;1/30,Gradient 2;";
    // The reverse order makes dbupdate_en answer both texts. A name given with its .qm suffix is
    // accepted too.
    QTest::newRow("two, apostrophe first") << QStringList{QStringLiteral("dbupdate_apostrophe.qm"), QStringLiteral("dbupdate_en")}
                                           << "Sample type" << "Gradient 1;1/5;1/10;1/20;1/30,Gradient 2;";
}

void tst_DbUpdate::translations()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, sampleType);
    QFETCH(QString, dilutionStart);

    loadExamples();
    // QM_DIR is defined at build time and names the directory that holds the built .qm files.
    const QString qm = QStringLiteral(QM_DIR "/");
    // The parent directory is m_root, the ".." of m_run.
    const QString parent = m_root->path() + QLatin1Char('/');
    // both.qm is English in the run directory and French in its parent; parent_only.qm is only in
    // the parent.
    QVERIFY(QFile::copy(qm + QStringLiteral("dbupdate_en.qm"), file(QStringLiteral("both.qm"))));
    QVERIFY(QFile::copy(qm + QStringLiteral("dbupdate_fr.qm"), parent + QStringLiteral("both.qm")));
    QVERIFY(QFile::copy(qm + QStringLiteral("dbupdate_fr.qm"), parent + QStringLiteral("parent_only.qm")));
    QVERIFY(QFile::copy(qm + QStringLiteral("dbupdate_en.qm"), file(QStringLiteral("dbupdate_en.qm"))));
    QVERIFY(QFile::copy(qm + QStringLiteral("dbupdate_apostrophe.qm"), file(QStringLiteral("dbupdate_apostrophe.qm"))));

    const Result result = run(m_run, arguments);
    QCOMPARE(result.exitCode, 0);
    // A translation not found is said once, with where it was looked for.
    const int expected = arguments.contains(QStringLiteral("nothing")) ? 1 : 0;
    QCOMPARE(result.warnings.count(QLatin1String("dbupdate: warning: the translation nothing was not loaded")), expected);
    // The warning lists the directories searched, the run directory first and then its parent, as
    // canonical paths.
    QCOMPARE(result.warnings.count(QStringLiteral("in %1, %2, ").arg(QDir(m_run).canonicalPath(), QDir(m_root->path()).canonicalPath())),
             expected);
    const QString profile = file(QStringLiteral("profile.db"));
    QCOMPARE(selectValue(profile, QStringLiteral("select value from profile where name = 'patient/sampleType'")).toString(),
             sampleType);
    const QString dilution = selectValue(profile, QStringLiteral("select value from profile where name = 'dilution'")).toString();
    // Only the first two series names are compared; the rest of the dilution text is not checked.
    QVERIFY2(dilution.startsWith(dilutionStart), qPrintable(dilution));
}

// GUI-less main: Qt Test runs the tests on a QCoreApplication. The .moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_DbUpdate)
#include "tst_dbupdate.moc"
