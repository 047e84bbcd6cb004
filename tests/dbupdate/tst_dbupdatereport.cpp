#include "dbupdaterun.h"
#include "installationaccess.h"
#include "testsupport.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testsupport;
using namespace dbupdaterun;

// The report names every row of the user's data that the upgrade deletes or
// changes, with what it held before and after, in the real run and (in the
// conditional) in --check alike; with --backup it is also saved beside the
// copies. A run that did not commit lists no change as made.
class tst_DbUpdateReport : public QObject
{
    Q_OBJECT

private slots:
    void namesEveryChange_data();
    void namesEveryChange();
    void savedBesideTheBackups();
    void failedBackupNamesItsCause_data();
    void failedBackupNamesItsCause();
    void uncommittedRunListsNothingAsDone_data();
    void uncommittedRunListsNothingAsDone();
};

void tst_DbUpdateReport::namesEveryChange_data()
{
    QTest::addColumn<QStringList>("setUp");     // run on the example profile.db
    QTest::addColumn<QStringList>("expected");  // lines of the real run's report

    // The example holds user buffers in mixed case, Latex with a lot, a DD
    // calibration on Lin and an OD precision of 3; two links are added: one
    // to Latex, which comes back under a new id, one to a user buffer that
    // is deleted; and one that pointed at no reagent, whose id a new buffer
    // takes.
    QTest::newRow("example installation")
        << QStringList{QStringLiteral("insert into curveReagent values(3, 1), (4, 5), (5, 13)")}
        << QStringList{
               QStringLiteral("  reset settings: DD/max_clot_time, FIB/report/dilution, dilution"),
               QStringLiteral("    DD/max_clot_time: 300 -> 240"),
               QStringLiteral("    FIB/report/dilution: '1/20' -> '1/10'"),
               QStringLiteral("  removed settings: DD/disable, II/disable, VIII/disable"),
               QStringLiteral("    DD/disable: was 1"),
               QStringLiteral("    II/disable: was 0"),
               QStringLiteral("  deleted reagents: BUFFER(custom), buffer x"),
               QStringLiteral("    BUFFER(custom) (id 5): type 2, initVolume 3000, alarmLimit 150, vialType 6, lot 'user added'"),
               QStringLiteral("    buffer x (id 6): type 2, initVolume 3000, alarmLimit 150, vialType 6, lot 'user added'"),
               QStringLiteral("    Latex: id 1 -> 9, initVolume 1500 -> 2000, alarmLimit 100 -> 200, lot 'L2021' -> ''"),
               QStringLiteral("    Buffer(PT): id 3 -> 11, initVolume 5000 -> 6500, alarmLimit 100 -> 200"),
               QStringLiteral("    Buffer(EN) (id 17): new, type 2, initVolume 6500, alarmLimit 200, vialType 6, lot ''"),
               QStringLiteral("  changed assay calibrations: DD"),
               QStringLiteral("    DD (id 1): funX 'Lin' -> 'Log'"),
               QStringLiteral("  changed assay items: OD"),
               QStringLiteral("    OD (id 1): precision 3 -> 0"),
               QStringLiteral("  left links to old reagent ids in: curveReagent"),
               QStringLiteral("    curveReagent row 3 (curveId 3, reagentId 1): reagent 1 was Latex, now id 9; "
                              "reagentId 1 now points at no reagent"),
               QStringLiteral("    curveReagent row 4 (curveId 4, reagentId 5): reagent 5 was BUFFER(custom), deleted; "
                              "reagentId 5 now points at no reagent"),
               QStringLiteral("    curveReagent row 5 (curveId 5, reagentId 13): no reagent had id 13; "
                              "reagentId 13 now points at Buffer(FIB)")};

    // Ids freed by the deletes are taken again by other reagents: a link
    // then silently names another reagent.
    QTest::newRow("id taken by another reagent")
        << QStringList{QStringLiteral("delete from reagent"), QStringLiteral("delete from curveReagent"),
                       QStringLiteral("insert into reagent values(1, 0, 'Latex', 2000, 200, 3, '')"),
                       QStringLiteral("insert into reagent values(2, 2, 'Buffer (own)', 6500, 200, 6, 'B-1')"),
                       QStringLiteral("insert into curveReagent values(1, 2)")}
        << QStringList{
               QStringLiteral("  deleted reagents: Buffer (own)"),
               QStringLiteral("    Buffer (own) (id 2): type 2, initVolume 6500, alarmLimit 200, vialType 6, lot 'B-1'"),
               QStringLiteral("    Saline (id 2): new, type 2, initVolume 6500, alarmLimit 200, vialType 6, lot ''"),
               QStringLiteral("    curveReagent row 1 (curveId 1, reagentId 2): reagent 2 was Buffer (own), deleted; "
                              "reagentId 2 now points at Saline, another reagent")};

    // Links that hold the id as text ('1', which an untyped column keeps
    // and the application's join matches) or as 6.0, in a table whose name
    // has a dot.
    QTest::newRow("links held as text, in a dotted table")
        << QStringList{QStringLiteral("create table \"lab.links\"(id integer primary key, reagentId)"),
                       QStringLiteral("insert into \"lab.links\" values(1, 'x'), (2, '1'), (3, 6.0)")}
        << QStringList{
               QStringLiteral("  left links to old reagent ids in: lab.links"),
               QStringLiteral("    lab.links row 2 (id 2, reagentId '1'): reagent 1 was Latex, now id 9; "
                              "reagentId 1 now points at no reagent"),
               QStringLiteral("    lab.links row 3 (id 3, reagentId 6.0): reagent 6 was buffer x, deleted; "
                              "reagentId 6 now points at no reagent")};

    // The rebuild of an untyped user table stores values with the new
    // columns' types: each value whose type changes is named.
    QTest::newRow("values retyped by a rebuild")
        << QStringList{QStringLiteral("drop table user"),
                       QStringLiteral("create table user(id integer primary key, name, password, level)"),
                       QStringLiteral("insert into user values(1, 'admin', 123456, '9'), (2, 7, NULL, 1), (3, 'x', 'y', 0)")}
        << QStringList{QStringLiteral("    user id 1: password 123456 -> '123456', level '9' -> 9"),
                       QStringLiteral("    user id 2: name 7 -> '7'")};

    // An old profile table without a primary key keeps the old row beside
    // the one a reset adds: both are named.
    QTest::newRow("profile table without a primary key")
        << QStringList{QStringLiteral("create table p2 as select * from profile"), QStringLiteral("drop table profile"),
                       QStringLiteral("alter table p2 rename to profile")}
        << QStringList{QStringLiteral("    DD/max_clot_time: 2 rows hold 300, 240"),
                       QStringLiteral("    schedule/sample: 2 rows hold 8, 6")};

    // Every change stays one line: line breaks are shown as \n, a long
    // value is cut with its length.
    QTest::newRow("values on one line")
        << QStringList{QStringLiteral("update profile set value = 'a' || char(10) || 'b' where name = 'dilution'"),
                       QStringLiteral("update profile set value = '1/' || printf('%0300d', 5) where name = 'FIB/report/dilution'")}
        << QStringList{QStringLiteral("    dilution: 'a\\nb' -> '梯度1;1/5;1/10;1/20;1/30,梯度2;1/5;1/10;1/20;1/30;1/40,"
                                      "梯度3;1/1;1/2;1/4;1/8,梯度4;1/1;3/4;1/2;1/4'"),
                       QStringLiteral("    FIB/report/dilution: '1/") + QString(197, QLatin1Char('0'))
                           + QStringLiteral("... (304 characters) -> '1/10'")};
}

void tst_DbUpdateReport::namesEveryChange()
{
    QFETCH(QStringList, setUp);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    loadInstallation(dir.path());
    QVERIFY(execSql(dir.filePath(QStringLiteral("profile.db")), setUp));

    const Result check = run(dir.path(), {QStringLiteral("--check")});
    const Result real = run(dir.path());
    QCOMPARE(real.exitCode, 0);
    QCOMPARE(check.exitCode, 0);
    const QStringList realLines = real.output.split(QLatin1Char('\n'));
    const QStringList checkLines = check.output.split(QLatin1Char('\n'));
    for (const QString &line : expected) {
        QVERIFY2(realLines.contains(line), qPrintable(line + QLatin1String("\n--- not in ---\n") + real.output));
        // The dry run says the same in the conditional.
        QString conditional = line;
        conditional.replace(QRegularExpression(QStringLiteral("^  (reset|removed|deleted|changed|left) ")),
                            QStringLiteral("  would \\1 "));
        for (const auto &[past, present] : {std::pair{"would removed", "would remove"}, {"would deleted", "would delete"},
                                            {"would changed", "would change"}, {"would left", "would leave"}})
            conditional.replace(QLatin1String(past), QLatin1String(present));
        QVERIFY2(checkLines.contains(conditional),
                 qPrintable(conditional + QLatin1String("\n--- not in ---\n") + check.output));
    }
    // The same changes stand in the file: the report is no guess.
    QCOMPARE(selectValue(dir.filePath(QStringLiteral("profile.db")),
                         QStringLiteral("select count(*) from reagent where name like 'buffer%' and name not like 'Buffer(%)'"))
                 .toInt(), 0);
}

void tst_DbUpdateReport::savedBesideTheBackups()
{
    QTemporaryDir dir;
    loadInstallation(dir.path());
    const QString profile = dir.filePath(QStringLiteral("profile.db"));
#ifdef Q_OS_WIN
    QVERIFY(installationaccess::give(profile));
#else
    QVERIFY(QFile::setPermissions(profile, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
#endif
    const Result result = run(dir.path(), {QStringLiteral("--backup=copies")});
    QCOMPARE(result.exitCode, 0);

    QDir copies(dir.filePath(QStringLiteral("copies")));
    const QStringList reports = copies.entryList({QStringLiteral("dbupdate.*.report.txt")});
    QCOMPARE(reports.size(), 1);
    const QStringList backups = copies.entryList({QStringLiteral("*.bak")});
    QCOMPARE(backups.size(), 2);
    // One stamp for the run: the copies and the report share it.
    const QString stamp = reports.first().section(QLatin1Char('.'), 1, 1);
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{8}-\\d{6}$")).match(stamp).hasMatch());
    for (const QString &backup : backups)
        QVERIFY2(backup.contains(stamp), qPrintable(backup));

    QFile report(copies.filePath(reports.first()));
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QString saved = QString::fromUtf8(report.readAll());
    const QString savedLine = QStringLiteral("report saved to %1\n").arg(report.fileName());
    QVERIFY2(result.output.endsWith(savedLine), qPrintable(result.output));
    QCOMPARE(saved, result.output.chopped(savedLine.size()));
    QVERIFY(saved.contains(QLatin1String("    Latex: id 1 -> 9")));
    // Not readable by more people than profile.db.
#ifdef Q_OS_WIN
    QVERIFY(!installationaccess::persists() || installationaccess::has(report.fileName()));
#else
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(report.fileName()).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0640));
#endif
}

void tst_DbUpdateReport::failedBackupNamesItsCause_data()
{
    QTest::addColumn<QString>("setUp");      // what stands in the way of the copy
    QTest::addColumn<QString>("cause");      // in the warning and in the report's last line
    QTest::addColumn<bool>("freeRoom");      // whether free room is the remedy
    QTest::newRow("folder not writable for this user") << "read-only" << "this user may not write in " << false;
    QTest::newRow("a file, not a folder") << "file" << "is not a folder" << false;
    QTest::newRow("file size limit") << "limit" << "raise the file size limit (ulimit -f)" << false;
}

// A backup that cannot be written is found before any file changes. The
// remedy fits the cause: free room only when the disk is full. The report's
// own line gives the cause, not "see the warning above".
void tst_DbUpdateReport::failedBackupNamesItsCause()
{
    QFETCH(QString, setUp);
    QFETCH(QString, cause);
    QFETCH(bool, freeRoom);
#ifdef Q_OS_WIN
    if (setUp == QLatin1String("limit"))
        QSKIP("Windows has no per-process file size limit (ulimit -f)");
#else
    if (::geteuid() != 0)
        QSKIP("needs root to run dbupdate as another user");
#endif
    QTemporaryDir dir;
    loadInstallation(dir.path());
    QStringList wrapper;
    std::unique_ptr<AsNobody> nobody;
    const QString copies = dir.filePath(QStringLiteral("copies"));
    if (setUp == QLatin1String("read-only")) {
        nobody = std::make_unique<AsNobody>(QStringLiteral(DBUPDATE_PATH));
        if (!nobody->unavailable().isEmpty())
            QSKIP(qPrintable(nobody->unavailable()));
        // The lab user (nobody) owns the installation, not the copies' folder.
        QVERIFY(QDir().mkdir(copies));
        const QStringList owned = QDir(dir.path()).entryList(QDir::Files) << QString();   // and the folder
        for (const QString &name : owned)
            QVERIFY(installationaccess::giveFolder(dir.filePath(name)));
    } else if (setUp == QLatin1String("file")) {
        QFile blocker(copies);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else {
        wrapper = QStringList{QStringLiteral("bash"), QStringLiteral("-c"),
                              QStringLiteral("trap '' XFSZ; ulimit -f 16; exec \"$0\" \"$@\"")};
    }
    const QByteArray before = sha256(dir.filePath(QStringLiteral("profile.db")));
    const Result result = nobody ? runAsNobody(*nobody, dir.path(), {QStringLiteral("--backup=copies")})
                                 : run(dir.path(), {QStringLiteral("--backup=copies")}, wrapper);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(sha256(dir.filePath(QStringLiteral("profile.db"))), before);
    QVERIFY2(result.warnings.contains(cause), qPrintable(result.warnings));
    QCOMPARE(result.warnings.contains(QLatin1String("free room"))
                 || result.warnings.contains(QLatin1String("free space")), freeRoom);
    const QStringList lines = result.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines.size() == 2 && lines.at(0) == QLatin1String("profile.db: version 0")
                 && lines.at(1).startsWith(QLatin1String("  failed: ")) && lines.at(1).contains(cause),
             qPrintable(result.output));
    QCOMPARE(QDir(copies).entryList(QDir::Files), QStringList());   // no copy, no report
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("dbupdate.*")}), QStringList());
}

void tst_DbUpdateReport::uncommittedRunListsNothingAsDone_data()
{
    QTest::addColumn<QString>("signalAt");   // the moment SIGTERM arrives
    QTest::addColumn<bool>("listed");        // the changes are listed, as not done
    // The snapshot cut short would list every setting as removed.
    QTest::newRow("while the report reads the file") << "snapshot" << false;
    QTest::newRow("just before the commit") << "commit" << true;
}

void tst_DbUpdateReport::uncommittedRunListsNothingAsDone()
{
    QFETCH(QString, signalAt);
    QFETCH(bool, listed);
    QTemporaryDir dir;
    loadInstallation(dir.path());
    const QByteArray profile = dump(dir.filePath(QStringLiteral("profile.db"))).toUtf8();
    const Result result = runWith({QStringLiteral("DBUPDATE_TEST_SIGTERM_AT=") + signalAt}, dir.path(),
                                  {QStringLiteral("--backup")});
    QCOMPARE(result.exitCode, 143);
    QCOMPARE(dump(dir.filePath(QStringLiteral("profile.db"))).toUtf8(), profile);
    const QStringList reports = QDir(dir.path()).entryList({QStringLiteral("dbupdate.*.report.txt")});
    QCOMPARE(reports.size(), 1);
    QFile file(dir.filePath(reports.first()));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString saved = QString::fromUtf8(file.readAll());
    for (const QString &report : {result.output, saved}) {
        // Past tense only for what happened: the copy.
        static const QRegularExpression done(QStringLiteral(
            "^  (rebuilt|created|changed|reset settings|added settings|kept settings|removed settings|deleted "
            "reagents|rewrote reagents|upgraded)"), QRegularExpression::MultilineOption);
        QVERIFY2(!done.match(report).hasMatch(), qPrintable(report));
        QVERIFY2(report.contains(QLatin1String("  backed up to ")), qPrintable(report));
        QVERIFY2(report.contains(QLatin1String("  failed: interrupted; the file was left as it was")), qPrintable(report));
        QCOMPARE(report.contains(QLatin1String("  would reset settings: DD/max_clot_time")), listed);
        QVERIFY2(!report.contains(QLatin1String("DD/max_clot_time: was")), qPrintable(report));
    }
}

QTEST_GUILESS_MAIN(tst_DbUpdateReport)
#include "tst_dbupdatereport.moc"
