#include <kaglobal.h>
#include <profile.h>

#include "testsupport.h"

#include <QtTest/QTest>

#include <algorithm>

using namespace testsupport;

// Sample numbers and prefixes through Profile::instance(), in a working
// directory of this process's own.
class tst_SampleNumbers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void nextSampleNo_data();
    void nextSampleNo();
    void withoutPatientTable();
    void fileInUseByAnotherProgram();
    void samplePrefix();

private:
    WorkingDirectory m_dir;
};

void tst_SampleNumbers::initTestCase()
{
    QVERIFY(createStoreFiles({
        QStringLiteral("create table patient(id integer primary key, sampleNo text, date text)"),
        QStringLiteral("insert into patient(sampleNo, date) values('1', '2026-03-01'), ('2', '2026-03-01'), ('10', '2026-03-01')"),
        QStringLiteral("insert into patient(sampleNo, date) values('7', '2026-03-02'), ('12b', '2026-03-02'), ('S5', '2026-03-02')"),
        QStringLiteral("insert into patient(sampleNo, date) values('S5', '2026-03-03'), ('abc', '2026-03-03')"),
        QStringLiteral("insert into patient(sampleNo, date) values('40', '2026-02-28')"),
        QStringLiteral("insert into patient(sampleNo, date) values('-3', '2026-03-05')"),
        QStringLiteral("insert into patient(sampleNo, date) values('2147483646', '2026-03-06')"),
        QStringLiteral("insert into patient(sampleNo, date) values('2147483647', '2026-03-07')"),
        QStringLiteral("insert into patient(sampleNo, date) values('1', '2026-03-08'), ('4294967297', '2026-03-08')"),
        QStringLiteral("insert into patient(sampleNo, date) values('5', '2026-03-09'), ('99999999999', '2026-03-09'), ('2147483647x', '2026-03-09')"),
        QStringLiteral("insert into patient(sampleNo, date) values('99', NULL)")},
        {QStringLiteral("insert into profile values('qc_sample_prefix', 'Q-')")}));
    Profile::instance();
}

void tst_SampleNumbers::nextSampleNo_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QStringList>("leftOut");   // numbers no int can follow, logged once
    const QStringList none;
    QTest::newRow("compared as integers") << QDate(2026, 3, 1) << 11 << none;
    QTest::newRow("leading digits count") << QDate(2026, 3, 2) << 13 << none;
    QTest::newRow("no leading digits") << QDate(2026, 3, 3) << 1 << none;
    QTest::newRow("other days ignored") << QDate(2026, 3, 4) << 1 << none;
    QTest::newRow("null date") << QDate() << 1 << none;
    QTest::newRow("numbering starts at 1") << QDate(2026, 3, 5) << 1 << none;
    QTest::newRow("the largest int") << QDate(2026, 3, 6) << 2147483647 << none;
    // Numbers no int can follow are left out, not a failure of the whole day.
    // Cut to int, 4294967297 would read as 1 and propose 2; it is left out
    // and 2 follows the day's '1' all the same.
    QTest::newRow("no larger int: left out") << QDate(2026, 3, 7) << 1 << QStringList{"2147483647"};
    QTest::newRow("beyond int: left out") << QDate(2026, 3, 8) << 2 << QStringList{"4294967297"};
    QTest::newRow("mistyped numbers: left out") << QDate(2026, 3, 9) << 6
                                                << QStringList{"99999999999", "2147483647x"};
}

void tst_SampleNumbers::nextSampleNo()
{
    QFETCH(QDate, date);
    QFETCH(int, expected);
    QFETCH(QStringList, leftOut);
    WarningCapture capture;
    bool ok = false;
    QCOMPARE(::nextSampleNo(date), expected);
    QCOMPARE(::nextSampleNo(date, &ok), expected);   // nothing is reserved
    QVERIFY(ok);
    // One line per number left out, on the first call only.
    const QStringList warnings = capture.warnings();
    QCOMPARE(warnings.size(), leftOut.size());
    for (const QString &number : leftOut) {
        const QString line = QStringLiteral(".\\kaglobal(152): data.db, date %1: the sample number '%2' ")
                                 .arg(date.toString(Qt::ISODate), number);
        QVERIFY2(std::any_of(warnings.cbegin(), warnings.cend(),
                             [&line](const QString &w) { return w.startsWith(line); }),
                 qPrintable(warnings.join(QLatin1Char('\n'))));
    }
}

void tst_SampleNumbers::withoutPatientTable()
{
    QSqlQuery query(Profile::instance().dataDatabase());
    QVERIFY(query.exec(QStringLiteral("alter table patient rename to patient_old")));
    QStringList warnings;
    int result = -1;
    bool ok = true;
    {
        WarningCapture capture;
        result = ::nextSampleNo(QDate(2026, 3, 1), &ok);
        warnings = capture.warnings();
    }
    QVERIFY(query.exec(QStringLiteral("alter table patient_old rename to patient")));
    QCOMPARE(result, 0);
    QVERIFY(!ok);
    // One line, with its cause: no second line about the statement that
    // could not run after it.
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(warnings[0], QStringLiteral(".\\kaglobal(145): data.db, date 2026-03-01: no such table: patient"));
}

// Another program holds data.db with an exclusive lock past the 5 s busy
// time-out: the day's numbers cannot be read, and no number is proposed.
void tst_SampleNumbers::fileInUseByAnotherProgram()
{
    {
        testsupport::HeldFile held(QStringLiteral("data.db"));
        QVERIFY(held.isHeld());

        WarningCapture capture;
        bool ok = true;
        QCOMPARE(::nextSampleNo(QDate(2026, 3, 1), &ok), 0);
        QVERIFY(!ok);
        const QStringList warnings = capture.warnings();
        QCOMPARE(warnings.size(), 1);
        // The cause in words, then SQLite's text, and nothing of Qt's about
        // the step that failed ("Unable to fetch row").
        QCOMPARE(warnings[0], QStringLiteral(".\\kaglobal(148): data.db, date 2026-03-01: the file is locked: database is locked"));

        QVERIFY(held.release());
        QCOMPARE(::nextSampleNo(QDate(2026, 3, 1), &ok), 11);
        QVERIFY(ok);
    }
}

void tst_SampleNumbers::samplePrefix()
{
    QCOMPARE(::samplePrefix(ka::StatimSample), QStringLiteral("S"));
    QCOMPARE(::samplePrefix(ka::QcSample), QStringLiteral("Q-"));
    QCOMPARE(::samplePrefix(ka::OrdinarySample), QString());
    QCOMPARE(::samplePrefix(ka::SampleType(3)), QString());
    Profile::instance().set_statim_sample_prefix(QStringLiteral("E"), false);
    QCOMPARE(::samplePrefix(ka::StatimSample), QStringLiteral("E"));
}

QTEST_GUILESS_MAIN(tst_SampleNumbers)
#include "tst_samplenumbers.moc"
