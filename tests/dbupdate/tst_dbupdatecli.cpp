/*
 * Tests the dbupdate command-line tool from the outside: each test runs it with arguments and
 * checks its exit code, its standard output and error, and the database files it leaves. Before
 * every test, init gives a fresh temporary root with an empty "run" folder. Tests that need an
 * installation fill that folder through loadExamples. sums hashes the three database files so a
 * test can prove that a dry run or a failed run changed no byte. commandLine and backup are
 * data-driven and take one row at a time from their _data functions.
 */
#include "dbupdaterun.h"
#include "testsupport.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <memory>

using namespace testsupport;
using namespace dbupdaterun;

// What service staff use beyond a plain run: the options, the report on
// standard output, the dry run (--check) and the backup (--backup).
class tst_DbUpdateCli : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before every test function, so no files or settings carry over from one
    // test to the next; a failed QVERIFY here fails the test before its body runs.
    void init();

    void commandLine_data();
    void commandLine();
    void directoryOption();
    void report();
    void checkChangesNothing();
    void checkOfAFailingUpgrade();
    void backup_data();
    void backup();
    void backupIncludesWalContent();
    void failedBackupStopsTheUpgrade();
    void folderNamedBeyondAscii();

private:
    // Only joins the path; it does not check that the file exists.
    QString file(const QString &name) const { return m_run + QLatin1Char('/') + name; }
    // Must follow init, which creates m_run.
    void loadExamples();
    // Hashes come in the order of files (profile, data, qc), so comparing two lists compares each
    // file with its own earlier hash.
    QList<QByteArray> sums() const;

    // Held by pointer so init can swap in a new directory; resetting the old QTemporaryDir deletes
    // it and everything in it.
    std::unique_ptr<QTemporaryDir> m_root;
    // The installation folder; tests that pass -C start the tool in the root one level up.
    QString m_run;
};

// The order matters in backup(): names sorted alphabetically put data.db's copy first, so made[0]
// pairs with files[1] and made[1] with files[0].
const QStringList files{QStringLiteral("profile.db"), QStringLiteral("data.db"), QStringLiteral("qc.db")};

void tst_DbUpdateCli::init()
{
    // Replacing the pointer removes the previous test's directory.
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    m_run = m_root->filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(m_run));
}

void tst_DbUpdateCli::loadExamples()
{
    loadInstallation(m_run);
}

QList<QByteArray> tst_DbUpdateCli::sums() const
{
    QList<QByteArray> result;
    for (const QString &f : files)
        result << sha256(file(f));
    return result;
}

void tst_DbUpdateCli::commandLine_data()
{
    // Output and warnings are prefixes, and an empty expected value demands an empty stream (see
    // the check in commandLine).
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");     // what standard output starts with
    QTest::addColumn<QString>("warnings");   // what standard error starts with

    // Expected at the start of standard output for the help rows, and appended to the error
    // message for most usage errors.
    const QString usage = QStringLiteral("Usage: dbupdate [OPTION]... [TRANSLATION]...\n");
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << usage << QString();
    // -h wins even after a translation name, and x.qm need not exist.
    QTest::newRow("-h with translations") << QStringList{QStringLiteral("x.qm"), QStringLiteral("-h")} << 0 << usage
                                          << QString();
    // CORE_VERSION must expand to a string literal so it can be pasted into this one.
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0
                               << QStringLiteral("dbupdate " CORE_VERSION "\n") << QString();
    // Usage errors exit with 2 and print nothing on standard output.
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--force")} << 2 << QString()
                                    << QStringLiteral("dbupdate: unknown option --force\n") + usage;
    QTest::newRow("-C without a directory") << QStringList{QStringLiteral("-C")} << 2 << QString()
                                            << QStringLiteral("dbupdate: -C needs a directory\n") + usage;
    // The expected text stops after the message, so this row accepts either output, with or
    // without the usage text after it.
    QTest::newRow("--backup= without a directory") << QStringList{QStringLiteral("--backup=")} << 2 << QString()
                                                   << QStringLiteral("dbupdate: --backup= needs a directory\n");
    // Slips that would otherwise run the real upgrade with something else
    // than meant: nothing is touched, and the hint says what to write.
    QTest::newRow("check without dashes") << QStringList{QStringLiteral("check")} << 2 << QString()
                                          << QStringLiteral("dbupdate: check is no translation file: for the option, write --check\n");
    // Six rows, named for example "quiet without dashes"; arg fills both %1 with the same word.
    for (const char *option : {"backup", "quiet", "help", "version", "init", "restore"})
        QTest::addRow("%s without dashes", option) << QStringList{QLatin1String(option)} << 2 << QString()
                                                   << QStringLiteral("dbupdate: %1 is no translation file: for the option, write --%1\n").arg(QLatin1String(option));
    // ".." is resolved from m_run, so it names the test root, which is a real folder.
    QTest::newRow("a folder as translation") << QStringList{QStringLiteral("..")} << 2 << QString()
                                             << QStringLiteral("dbupdate: .. is a folder, not a translation file: to upgrade the installation in it, write -C ..\n");
    // Plain --backup takes no value, so the following word counts as a translation name.
    QTest::newRow("--backup FOLDER") << QStringList{QStringLiteral("--backup"), QStringLiteral("..")} << 2 << QString()
                                     << QStringLiteral("dbupdate: .. after --backup is taken as a translation file: to put the copies there, write --backup=..\n");
    // Only the start of the message is fixed here, and /media/usb does not have to exist.
    QTest::newRow("--backup NAME without .qm") << QStringList{QStringLiteral("--backup"), QStringLiteral("/media/usb")} << 2 << QString()
                                               << QStringLiteral("dbupdate: /media/usb after --backup is taken as a translation file");
    // The prefix leaves room for whatever reason follows the directory name.
    QTest::newRow("-C to a missing directory") << QStringList{QStringLiteral("-C"), QStringLiteral("no/such/dir")}
                                               << 2 << QString()
                                               << QStringLiteral("dbupdate: cannot change to the directory no/such/dir");
}

void tst_DbUpdateCli::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, warnings);

    // No examples are loaded, so m_run starts empty and the last check can see any file a rejected
    // run would create.
    const Result result = run(m_run, arguments);
    QCOMPARE(result.exitCode, exitCode);
    // startsWith("") is always true, so the second clause makes an empty expected value mean empty
    // output: "unknown option" must print nothing on standard output.
    QVERIFY2(result.output.startsWith(output) && (!output.isEmpty() || result.output.isEmpty()),
             qPrintable(result.output));
    QVERIFY2(result.warnings.startsWith(warnings) && (!warnings.isEmpty() || result.warnings.isEmpty()),
             qPrintable(result.warnings));
    QCOMPARE(QDir(m_run).entryList(QDir::Files), QStringList());   // nothing created
}

// -C runs the upgrade exactly as if started in the directory: the
// translations are found in "." relative to it.
void tst_DbUpdateCli::directoryOption()
{
    // The .qm file is copied only into run, so finding it proves that "dbupdate_en.qm" is resolved
    // against the -C directory.
    loadExamples();
    QVERIFY(QFile::copy(QStringLiteral(QM_DIR "/dbupdate_en.qm"), file(QStringLiteral("dbupdate_en.qm"))));
    const Result result = run(m_root->path(), {QStringLiteral("-C"), QStringLiteral("run"), QStringLiteral("dbupdate_en.qm")});
    QCOMPARE(result.exitCode, 0);
    // Version 2 shows that data.db in run was upgraded.
    QCOMPARE(selectValue(file(QStringLiteral("data.db")), QStringLiteral("select version from version")).toInt(), 2);
    QVERIFY(selectValue(file(QStringLiteral("profile.db")), QStringLiteral("select value from profile where name = 'dilution'"))
                .toString().startsWith(QLatin1String("Gradient 1;")));
    // Without -C taking effect, the tool would have worked in the root, and a profile.db could
    // appear there.
    QVERIFY(!QFileInfo::exists(m_root->filePath(QStringLiteral("profile.db"))));
}

void tst_DbUpdateCli::report()
{
    loadExamples();
    const Result result = run(m_run);
    QCOMPARE(result.exitCode, 0);
    // Blank lines are dropped and each line is matched whole, including its two-space indent; the
    // order of the lines is not checked.
    const QStringList lines = result.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const char *expected : {
             "profile.db: version 0 -> 1",
             "  rebuilt table user (3 rows before, 3 after)",
             "  created: table curveInfo, table version",
             "  changed: trigger deleteCurve",
             "  reset settings: DD/max_clot_time, FIB/report/dilution, dilution",
             "  kept settings the user had: schedule/sample, schedule/test/PT",
             "  removed settings: DD/disable, II/disable, VIII/disable",
             "  rewrote reagents: Latex, Saline, Buffer(PT), Buffer(APTT), Buffer(FIB), Buffer(TT), Buffer(DD), Buffer(EX), Buffer(EN)",
             "data.db: version 0 -> 2",
             "  rebuilt table department (3 rows before, 3 after)",
             "  changed: index department_index, table patient, trigger on_delete_patient",
             "qc.db: nothing to upgrade"})
        QVERIFY2(lines.contains(QString::fromUtf8(expected)), expected);
    // One "  upgraded" line for each of profile.db and data.db; qc.db reports nothing to upgrade.
    QCOMPARE(lines.count(QStringLiteral("  upgraded")), 2);
    // The pattern allows other settings between the named ones.
    QVERIFY(lines.indexOf(QRegularExpression(QStringLiteral("^  added settings: DD/mix/times, DD/priority, .*schedule/reagent.*"))) >= 0);

    // --quiet drops the report; the warnings stay exactly as they are.
    QDir(m_run).removeRecursively();
    QVERIFY(QDir().mkpath(m_run));
    loadExamples();
    const Result quiet = run(m_run, {QStringLiteral("--quiet")});
    QCOMPARE(quiet.exitCode, 0);
    QCOMPARE(quiet.output, QString());
    QCOMPARE(quiet.warnings, result.warnings);
}

// The dry run runs every step and keeps none: the files are byte for byte
// as before, no journal is left, and the report is the real run's in the
// conditional.
void tst_DbUpdateCli::checkChangesNothing()
{
    loadExamples();
    const QList<QByteArray> before = sums();
    const Result check = run(m_run, {QStringLiteral("--check")});
    QCOMPARE(check.exitCode, 0);
    QCOMPARE(sums(), before);
    // With --backup too: it names the copies it would make, and makes none.
    const Result checkBackup = run(m_run, {QStringLiteral("--check"), QStringLiteral("--backup")});
    QCOMPARE(checkBackup.exitCode, 0);
    // Two files change, so two copies are named.
    QCOMPARE(checkBackup.output.count(QLatin1String("  would back up to ")), 2);
    QCOMPARE(sums(), before);
    // Only the three databases remain: no .bak copy and no journal file. QDir sorts by name by
    // default, which gives this order.
    QCOMPARE(QDir(m_run).entryList(QDir::Files), (QStringList{QStringLiteral("data.db"), QStringLiteral("profile.db"),
                                                              QStringLiteral("qc.db")}));

    // The files are still untouched after both dry runs, so this real run does the same upgrade
    // the check described.
    const Result real = run(m_run);
    QCOMPARE(real.exitCode, 0);
    QCOMPARE(real.warnings, check.warnings);
    QString conditional = check.output;
    // Each conditional phrase is rewritten into the real run's wording, so "  would rebuild table
    // user (3 rows before, 3 after)" becomes "  rebuilt table user (3 rows before, 3 after)".
    const std::pair<const char *, const char *> verbs[] = {
        {"would be upgraded", "upgraded"}, {"would rebuild", "rebuilt"}, {"would create", "created"},
        {"would change", "changed"}, {"would reset", "reset"}, {"would add", "added"}, {"would keep", "kept"},
        {"would remove", "removed"}, {"would rewrite", "rewrote"}, {"would delete", "deleted"},
        {"would leave", "left"}};
    for (const auto &[would, did] : verbs)
        conditional.replace(QLatin1String(would), QLatin1String(did));
    QCOMPARE(conditional, real.output);
}

void tst_DbUpdateCli::checkOfAFailingUpgrade()
{
    loadExamples();
    // An extra column in table sex makes data.db's upgrade fail, so the dry run must report the
    // failure and exit with 1.
    QVERIFY(execSql(file(QStringLiteral("data.db")), {QStringLiteral("alter table sex add column code text")}));
    const QList<QByteArray> before = sums();
    const Result check = run(m_run, {QStringLiteral("--check")});
    QCOMPARE(check.exitCode, 1);
    QVERIFY(check.warnings.contains(QLatin1String("data.db: the upgrade failed; the file was left as it was")));
    QVERIFY(check.output.contains(QLatin1String("would fail")));
    QCOMPARE(sums(), before);
}

void tst_DbUpdateCli::backup_data()
{
    QTest::addColumn<QString>("argument");
    // "../copies" is a sibling of run inside the temporary root.
    QTest::addColumn<QString>("directory");   // relative to the run directory
    QTest::newRow("beside the files") << "--backup" << ".";
    QTest::newRow("in a directory of its own") << "--backup=../copies" << "../copies";
}

// Each file that is changed is copied first, as the upgrade found it.
void tst_DbUpdateCli::backup()
{
    QFETCH(QString, argument);
    QFETCH(QString, directory);
    loadExamples();
    QStringList before;
    for (const QString &f : files)
        before << dump(file(f));

    const Result result = run(m_run, {argument});
    QCOMPARE(result.exitCode, 0);
    const QDir copies(QDir(m_run).filePath(directory));
    // Sorted by name, so data.db's copy comes before profile.db's.
    const QStringList made = copies.entryList({QStringLiteral("*.bak")}, QDir::Files, QDir::Name);
    QCOMPARE(made.size(), 2);   // qc.db is only read
    for (int i = 0; i < 2; ++i) {
        // The expected name is the escaped file name, a dot, eight digits, a dash, six digits,
        // then .bak.
        QVERIFY2(QRegularExpression(QStringLiteral("^%1\\.\\d{8}-\\d{6}\\.bak$").arg(QRegularExpression::escape(files[1 - i])))
                     .match(made[i]).hasMatch(),
                 qPrintable(made[i]));
        // The copy's dump equals the dump taken before the run, so the copy holds the file as it
        // was before the upgrade.
        QCOMPARE(dump(copies.filePath(made[i])), before[1 - i]);
        // The report gives each copy's absolute path.
        QVERIFY(result.output.contains(QStringLiteral("  backed up to ") + QFileInfo(copies.filePath(made[i])).absoluteFilePath()));
    }
    QCOMPARE(selectValue(file(QStringLiteral("data.db")), QStringLiteral("select version from version")).toInt(), 2);
}

// A data.db in WAL mode whose last change is still only in the WAL (another
// connection is open and nothing was checkpointed): the backup holds it.
void tst_DbUpdateCli::backupIncludesWalContent()
{
    loadExamples();
    // The sqlite3 shell leaves its last change in the WAL when it exits.
    sqlite3(file(QStringLiteral("data.db")),
            "pragma journal_mode=wal;\n.dbconfig no_ckpt_on_close on\n"
            "insert into patient(id, sampleNo, date) values(77, '77', '2026-04-01');\n");
    // A non-empty WAL shows that the inserted row really sits outside data.db.
    QVERIFY(QFileInfo(file(QStringLiteral("data.db-wal"))).size() > 0);
    // A dry run leaves that content in the WAL: it writes nothing into data.db.
    const QByteArray fileBefore = sha256(file(QStringLiteral("data.db")));
    const QByteArray walBefore = sha256(file(QStringLiteral("data.db-wal")));
    // The hashes of both files must stay the same, so the dry run must not checkpoint the WAL into
    // data.db.
    QCOMPARE(run(m_run, {QStringLiteral("--check")}).exitCode, 0);
    QCOMPARE(sha256(file(QStringLiteral("data.db"))), fileBefore);
    QCOMPARE(sha256(file(QStringLiteral("data.db-wal"))), walBefore);
    const Result result = run(m_run, {QStringLiteral("--backup")});
    QCOMPARE(result.exitCode, 0);
    // entryList gives bare names; file() puts them back under m_run.
    const QStringList made = QDir(m_run).entryList({QStringLiteral("data.db.*.bak")}, QDir::Files);
    QCOMPARE(made.size(), 1);
    // The copy is in WAL mode too: checking it leaves no -wal or -shm of
    // its temporary name behind.
    QCOMPARE(QDir(m_run).entryList({QStringLiteral("*.partial*")}, QDir::Files | QDir::Hidden), QStringList());
    // Row 77 existed only in the WAL, so finding it proves the copy includes the WAL content.
    QCOMPARE(selectValue(file(made.first()), QStringLiteral("select sampleNo from patient where id = 77")).toString(),
             QStringLiteral("77"));
    // No version table means the copy predates the upgrade.
    QCOMPARE(selectValue(file(made.first()), QStringLiteral("select count(*) from sqlite_master where name = 'version'")).toInt(), 0);
    QCOMPARE(selectValue(file(QStringLiteral("data.db")), QStringLiteral("select version from version")).toInt(), 2);
}

void tst_DbUpdateCli::failedBackupStopsTheUpgrade()
{
    loadExamples();
    // A plain file with this name makes "../not-a-directory", seen from run, unusable as a backup
    // folder.
    QFile blocker(m_root->filePath(QStringLiteral("not-a-directory")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QList<QByteArray> before = sums();
    // The dry run goes first, so the real run still finds the files as loaded.
    const Result check = run(m_run, {QStringLiteral("--check"), QStringLiteral("--backup=../not-a-directory")});
    const Result result = run(m_run, {QStringLiteral("--backup=../not-a-directory")});
    QCOMPARE(check.exitCode, 1);
    QCOMPARE(result.exitCode, 1);
    // profile.db is the first file to fail, since no upgrade may go on without its copy.
    QVERIFY2(result.warnings.contains(QLatin1String("profile.db: the upgrade failed; the file was left as it was. "
                                                    "the backup folder ")),
             qPrintable(result.warnings));
    // The dry run must fail with the same warnings as the real run.
    QCOMPARE(check.warnings, result.warnings);
    QCOMPARE(sums(), before);
}

// An installation in a folder whose name, like the copies' folder's, holds
// characters beyond ASCII: the upgrade, its copies and saved report, -C and
// a restore all find their files, and the report names them as they are.
void tst_DbUpdateCli::folderNamedBeyondAscii()
{
    loadExamples();
    // The folder name has accented Latin letters, ß and CJK characters.
    const QString folder = m_root->filePath(QStringLiteral("Labor Gr\u00f6\u00dfe \u68c0\u9a8c"));
    const QString copiesName = QStringLiteral("Kopien \u00e4\u00e9");
    QVERIFY(QDir().mkpath(folder));
    // The examples were loaded into run, so they are copied from there into the new folder.
    for (const QString &f : files)
        QVERIFY(QFile::copy(file(f), folder + QLatin1Char('/') + f));
    // The relative copies folder is resolved inside the installation folder, as the QDir built
    // below expects.
    const Result upgraded = run(folder, {QStringLiteral("--backup=") + copiesName});
    QVERIFY2(upgraded.exitCode == 0, qPrintable(upgraded.warnings));
    const QString data = folder + QStringLiteral("/data.db");
    QCOMPARE(selectValue(data, QStringLiteral("select version from version")).toInt(), 2);
    const QDir copies(folder + QLatin1Char('/') + copiesName);
    const QStringList backups = copies.entryList({QStringLiteral("data.db.*.bak")}, QDir::Files);
    QCOMPARE(backups.size(), 1);
    // Besides the copies, the run saves its report as a file in the same folder.
    const QStringList reports = copies.entryList({QStringLiteral("dbupdate.*.report.txt")}, QDir::Files);
    QCOMPARE(reports.size(), 1);
    QVERIFY2(upgraded.output.contains(copies.filePath(reports.first())), qPrintable(upgraded.output));

    const QString copy = copies.filePath(backups.first());
    // Both -C and the copy's path are absolute and non-ASCII.
    const Result restored = run(m_root->path(), {QStringLiteral("-C"), folder, QStringLiteral("--restore"), copy});
    QVERIFY2(restored.exitCode == 0, qPrintable(restored.warnings));
    QVERIFY2(restored.output.contains(QStringLiteral("data.db: restored from %1").arg(copy)), qPrintable(restored.output));
    // With no version table left, data.db is back in its pre-upgrade state.
    QVERIFY(!selectValue(data, QStringLiteral("select count(*) from sqlite_master where name = 'version'")).toBool());
    // The restore keeps the file it replaced as data.db.*.replaced.
    QCOMPARE(QDir(folder).entryList({QStringLiteral("data.db.*.replaced")}, QDir::Files).size(), 1);
}

// Creates a QCoreApplication with no GUI and runs every private slot as a test.
QTEST_GUILESS_MAIN(tst_DbUpdateCli)
#include "tst_dbupdatecli.moc"
