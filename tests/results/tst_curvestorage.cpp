#include <analysisresult.h>
#include <profile.h>

#include "asnobody.h"
#include "testsupport.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtTest/QTest>

#include <thread>
#ifndef Q_OS_WIN
#include <unistd.h>
#endif

using namespace testsupport;

// Clot curves stored in and loaded from data.db of Profile::instance(), in a
// working directory of this process's own.
class tst_CurveStorage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void saveAndLoad();
    void newestRowWins();
    void emptyCurveErasesRow();
    void loadWithoutRow();
    void failedStatementsAreLogged();
    void fileInUseByAnotherProgram();
    void fileReplacedIsNamed();
    void failuresSeenByAnotherProcess_data();
    void failuresSeenByAnotherProcess();

private:
    WorkingDirectory m_dir;
};

void tst_CurveStorage::initTestCase()
{
    QVERIFY(createStoreFiles({QStringLiteral("create table curve(patientId integer, item text, curve blob)")}));
    Profile::instance();
}

void tst_CurveStorage::init()
{
    QVERIFY(execSql(QStringLiteral("data.db"), {QStringLiteral("delete from curve")}));
}

void tst_CurveStorage::saveAndLoad()
{
    ClotCurve od;
    od.setType(ClotCurve::OdPoint);
    od.append(0.0, 0.5, {1.0, 2.0});
    od.append(1.0, 0.25, {});
    QVERIFY(od.save(7, QStringLiteral("PT")));
    QCOMPARE(ClotCurve::lastError(), QString());
    const auto rows = selectRows(QStringLiteral("data.db"),
        QStringLiteral("select patientId, item, typeof(curve), curve from curve"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0][0].toInt(), 7);
    QCOMPARE(rows[0][1].toString(), QStringLiteral("PT"));
    QCOMPARE(rows[0][2].toString(), QStringLiteral("blob"));
    QCOMPARE(rows[0][3].toByteArray(), od.toBuffer());

    ClotCurve loaded;
    QVERIFY(loaded.load(7, QStringLiteral("PT")));
    QCOMPARE(loaded.type(), ClotCurve::OdPoint);
    QCOMPARE(loaded.toBuffer(), od.toBuffer());

    ClotCurve zeroPoints;
    zeroPoints.append(0.0, 1.0, {});
    zeroPoints.save(8, QStringLiteral("APTT"));
    QCOMPARE(selectValue(QStringLiteral("data.db"),
                         QStringLiteral("select length(curve) from curve where patientId = 8")).toInt(), 28);
}

void tst_CurveStorage::newestRowWins()
{
    ClotCurve first;
    first.append(0.0, 1.0, {1.0});
    ClotCurve second;
    second.append(0.0, 1.0, {2.0, 3.0});
    first.save(1, QStringLiteral("FIB"));
    second.save(1, QStringLiteral("FIB"));
    QCOMPARE(selectValue(QStringLiteral("data.db"), QStringLiteral("select count(*) from curve")).toInt(), 2);
    ClotCurve loaded;
    loaded.load(1, QStringLiteral("FIB"));
    QCOMPARE(loaded.size(), 2);
    QCOMPARE(loaded.y(1), 3.0);
}

void tst_CurveStorage::emptyCurveErasesRow()
{
    ClotCurve c;
    c.append(0.0, 1.0, {1.0});
    c.save(2, QStringLiteral("TT"));
    c.save(3, QStringLiteral("TT"));
    QVERIFY(ClotCurve().save(2, QStringLiteral("TT")));
    QCOMPARE(selectValue(QStringLiteral("data.db"), QStringLiteral("select group_concat(patientId) from curve")).toString(),
             QStringLiteral("3"));
}

void tst_CurveStorage::loadWithoutRow()
{
    ClotCurve c;
    c.setType(ClotCurve::OdPoint);
    c.append(0.0, 1.0, {1.0});
    // No curve is not a failure.
    QVERIFY(c.load(99, QStringLiteral("PT")));
    QVERIFY(c.isEmpty());
    QCOMPARE(c.type(), ClotCurve::OdPoint);   // the type is left as it was
    QCOMPARE(ClotCurve::lastError(), QString());

    // A stored NULL or empty blob reads as no curve.
    QVERIFY(execSql(QStringLiteral("data.db"), {QStringLiteral("insert into curve values(5, 'PT', NULL)")}));
    c.append(0.0, 1.0, {1.0});
    QVERIFY(c.load(5, QStringLiteral("PT")));
    QVERIFY(c.isEmpty());
}

void tst_CurveStorage::failedStatementsAreLogged()
{
    // Through the store's own connection, so that its schema is current.
    QSqlQuery rename(Profile::instance().dataDatabase());
    QVERIFY(rename.exec(QStringLiteral("alter table curve rename to curve_old")));
    ClotCurve c;
    c.append(0.0, 1.0, {1.0});
    QStringList warnings;
    QStringList errors;
    bool stored = true, erased = true, loaded = true;
    {
        WarningCapture capture;
        stored = c.save(1, QStringLiteral("PT"));
        errors << ClotCurve::lastError();
        erased = ClotCurve().save(1, QStringLiteral("PT"));
        errors << ClotCurve::lastError();
        loaded = c.load(1, QStringLiteral("PT"));
        errors << ClotCurve::lastError();
        warnings = capture.warnings();
    }
    QVERIFY(rename.exec(QStringLiteral("alter table curve_old rename to curve")));
    QVERIFY(!stored);
    QVERIFY(!erased);
    QVERIFY(!loaded);
    QVERIFY(c.isEmpty());
    const QStringList prefixes{QStringLiteral(".\\analysisresult(94): "), QStringLiteral(".\\analysisresult(106): "),
                               QStringLiteral(".\\analysisresult(88): "), QStringLiteral(".\\analysisresult(106): "),
                               QStringLiteral(".\\analysisresult(113): "), QStringLiteral(".\\analysisresult(119): ")};
    QCOMPARE(warnings.size(), prefixes.size());
    for (int i = 0; i < prefixes.size(); ++i) {
        const QString where = prefixes[i] + QStringLiteral("data.db, patient 1, item \"PT\": ");
        QVERIFY2(warnings[i].startsWith(where), qPrintable(warnings[i]));
        QVERIFY2(warnings[i].size() > where.size(), qPrintable(warnings[i]));
    }
    QVERIFY(warnings[0].contains(QStringLiteral("no such table")));

    // The first failed step names the cause; each call has its own verb.
    const QStringList verbs{QStringLiteral("was not saved"), QStringLiteral("was not erased"),
                            QStringLiteral("could not be read")};
    for (int i = 0; i < verbs.size(); ++i) {
        QVERIFY2(errors[i].startsWith(QStringLiteral("data.db: the clot curve of patient 1, item \"PT\" ") + verbs[i]
                                      + QStringLiteral(" (no such table: curve")),
                 qPrintable(errors[i]));
        QVERIFY2(errors[i].endsWith(QStringLiteral(
                     "the file has no curve table; run dbupdate or restore the file from a backup.")),
                 qPrintable(errors[i]));
    }

    // A call that succeeds clears the error.
    QVERIFY(c.load(1, QStringLiteral("PT")));
    QCOMPARE(ClotCurve::lastError(), QString());
}

// Another program holds data.db with an exclusive lock (as during its write)
// past the 5 s busy time-out: nothing is stored, nothing is read, and both
// calls say so.
void tst_CurveStorage::fileInUseByAnotherProgram()
{
    ClotCurve stored;
    stored.append(0.0, 1.0, {1.0, 2.0});
    QVERIFY(stored.save(4, QStringLiteral("PT")));

    {
        testsupport::HeldFile held(QStringLiteral("data.db"));
        QVERIFY(held.isHeld());

        ClotCurve c;
        c.append(0.0, 1.0, {5.0});
        WarningCapture capture;
        QVERIFY(!c.save(4, QStringLiteral("PT")));
        const QString saveError = ClotCurve::lastError();
        QVERIFY(!c.load(4, QStringLiteral("PT")));
        const QString loadError = ClotCurve::lastError();
        QVERIFY(c.isEmpty());   // what could not be read is not half-read

        // Held by a connection of this very process: the lab is told so (under
        // wine the holder cannot be asked, so the advice is the other-program
        // one there). The cause in words, then SQLite's text, and nothing of
        // Qt's about the step that failed ("Unable to fetch row").
        const QString advice = testsupport::underWine()
            ? QStringLiteral("the file is in use by another program; close that program and try again.")
            : QStringLiteral("a transaction of this program holds the file; try again when it has ended.");
        QCOMPARE(saveError, QStringLiteral("data.db: the clot curve of patient 4, item \"PT\" was not saved (the file is "
                                           "locked: database is locked): ") + advice);
        QCOMPARE(loadError, QStringLiteral("data.db: the clot curve of patient 4, item \"PT\" could not be read (the file "
                                           "is locked: database is locked): ") + advice);
        QCOMPARE(capture.warnings(),
                 (QStringList{QStringLiteral(".\\analysisresult(106): data.db, patient 4, item \"PT\": the file is "
                                             "locked: database is locked"),
                              QStringLiteral(".\\analysisresult(119): data.db, patient 4, item \"PT\": the file is "
                                             "locked: database is locked")}));

        // The error belongs to the thread that met it.
        QString otherThreads = QStringLiteral("unset");
        std::thread([&otherThreads] { otherThreads = ClotCurve::lastError(); }).join();
        QCOMPARE(otherThreads, QString());

        QVERIFY(held.release());
        QVERIFY(c.load(4, QStringLiteral("PT")));
        QCOMPARE(c.toBuffer(), stored.toBuffer());   // the failed save stored nothing
        QCOMPARE(ClotCurve::lastError(), QString());
    }
}

// data.db replaced by a copy while the program has it open: the save is
// refused, and the message names that, not a permission. With the file it
// opened back at the name, saving works again.
void tst_CurveStorage::fileReplacedIsNamed()
{
    QVERIFY(QFile::rename(QStringLiteral("data.db"), QStringLiteral("data.db.opened")));
    QVERIFY(QFile::copy(QStringLiteral("data.db.opened"), QStringLiteral("data.db")));

    ClotCurve c;
    c.append(0.0, 1.0, {5.0});
    WarningCapture capture;
    const bool saved = c.save(5, QStringLiteral("PT"));
    const QString error = ClotCurve::lastError();
    QVERIFY(QFile::remove(QStringLiteral("data.db")));
    QVERIFY(QFile::rename(QStringLiteral("data.db.opened"), QStringLiteral("data.db")));

    QVERIFY(!saved);
    QVERIFY2(error.startsWith(QStringLiteral("data.db: the clot curve of patient 5, item \"PT\" was not saved "
                                             "(the open file is no longer the one at its name: "))
                 && error.endsWith(QStringLiteral("the file was deleted or replaced while the program ran; "
                                                  "restart the program (restore the file from a backup first "
                                                  "if it is missing).")),
             qPrintable(error));
    QVERIFY(c.save(5, QStringLiteral("PT")));
    QCOMPARE(selectValue(QStringLiteral("data.db"), QStringLiteral("select count(*) from curve where patientId = 5")),
             QVariant(1));
}

namespace {

const char childOption[] = "--child";

// The child's side: in its working directory, saves a one-point curve or loads
// one of patient 1, item PT, and prints whether that worked, the curve's point
// count and ClotCurve::lastError(), one per line.
int runChild(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ClotCurve curve;
    bool ok = false;
    if (qstrcmp(argv[2], "save") == 0) {
        curve.append(0.0, 1.0, {9.0});
        ok = curve.save(1, QStringLiteral("PT"));
    } else {
        ok = curve.load(1, QStringLiteral("PT"));
    }
    QTextStream(stdout) << (ok ? "true" : "false") << '\n' << curve.size() << '\n' << ClotCurve::lastError() << '\n';
    return 0;
}

} // namespace

void tst_CurveStorage::failuresSeenByAnotherProcess_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("expectedOk");
    QTest::addColumn<int>("expectedSize");
    QTest::addColumn<QString>("expectedError");

    QTest::newRow("read-only file: save fails") << "read-only" << "save" << false << 1
        << "data.db: the clot curve of patient 1, item \"PT\" was not saved (the file may not be written: attempt to write a readonly database"
           "%the file or its folder is read-only; give the workstation's user write permission.";
    QTest::newRow("read-only file: load works") << "read-only" << "load" << true << 2 << "";
    QTest::newRow("damaged file: save fails") << "damaged" << "save" << false << 1
        << "data.db: the clot curve of patient 1, item \"PT\" was not saved (the file is damaged: file is not a database"
           "%the file is damaged; restore it from a backup.";
    QTest::newRow("damaged file: load fails") << "damaged" << "load" << false << 0
        << "data.db: the clot curve of patient 1, item \"PT\" could not be read (the file is damaged: file is not a database"
           "%the file is damaged; restore it from a backup.";
}

// Faults that must exist before Profile opens data.db: a child process of
// this test meets them in a working directory of its own. Root ignores file
// modes, so as root the child runs as the user nobody, from a copy of this
// program in a folder nobody can reach.
void tst_CurveStorage::failuresSeenByAnotherProcess()
{
    QFETCH(QString, fault);
    QFETCH(QString, operation);
    QFETCH(bool, expectedOk);
    QFETCH(int, expectedSize);
    QFETCH(QString, expectedError);

    const bool readOnly = fault == QLatin1String("read-only");
    std::unique_ptr<AsNobody> nobody;
#ifdef Q_OS_WIN
    // Windows honours the read-only attribute for every account.
    const bool asNobody = false;
#else
    const bool asNobody = readOnly && geteuid() == 0;
    if (asNobody) {
        nobody = std::make_unique<AsNobody>(QCoreApplication::applicationFilePath(),
                                            QStringList{QStringLiteral(CORE_LIBRARY_PATH)});
        if (!nobody->unavailable().isEmpty())
            QSKIP(qPrintable(nobody->unavailable()));
    }
#endif

    QTemporaryDir dir(asNobody ? nobody->folder() + QStringLiteral("/work-XXXXXX")
                               : QDir::tempPath() + QStringLiteral("/tst_curvestorage-XXXXXX"));
    QVERIFY(dir.isValid());
    {
        const QString previous = QDir::currentPath();
        QDir::setCurrent(dir.path());
        ClotCurve stored;
        stored.append(0.0, 1.0, {1.0, 2.0});
        const bool made = createStoreFiles({QStringLiteral("create table curve(patientId integer, item text, curve blob)"),
                                            QStringLiteral("insert into curve values(1, 'PT', X'%1')")
                                                .arg(QString::fromLatin1(stored.toBuffer().toHex()))});
        QDir::setCurrent(previous);
        QVERIFY(made);
    }
    const QString data = dir.filePath(QStringLiteral("data.db"));
    const QFileDevice::Permissions readable = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
    const QFileDevice::Permissions listable = readable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    if (readOnly) {
        // Neither the file nor its folder (where the journal would go) is writable.
        QVERIFY(QFile::setPermissions(data, readable));
        QVERIFY(QFile::setPermissions(dir.path(), listable | (asNobody ? QFile::WriteOwner : QFile::Permissions())));
    } else {
        // The header overwritten: SQLite no longer takes it for a database.
        QFile file(data);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.write(QByteArray(100, 'x')) == 100);
        file.close();
        QVERIFY(QFile::setPermissions(dir.path(), listable | QFile::WriteOwner));
    }

    QProcess child;
    child.setWorkingDirectory(dir.path());
    if (asNobody)
        nobody->start(child, {QLatin1String(childOption), operation});
    else
        child.start(QCoreApplication::applicationFilePath(), {QLatin1String(childOption), operation});
    const bool finished = child.waitForFinished(60000);
    QFile::setPermissions(dir.path(), listable | QFile::WriteOwner);   // so that it can be removed
    QVERIFY(finished);
    const QByteArray errors = child.readAllStandardError();
    QCOMPARE(child.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'));
    QVERIFY2(lines.size() >= 3, errors.constData());
    QCOMPARE(lines[0], QLatin1String(expectedOk ? "true" : "false"));
    QCOMPARE(lines[1].toInt(), expectedSize);
    if (expectedError.isEmpty()) {
        QCOMPARE(lines[2], QString());
    } else {
        const QStringList parts = expectedError.split(QLatin1Char('%'));
        QVERIFY2(lines[2].startsWith(parts[0]) && lines[2].endsWith(parts[1]), qPrintable(lines[2]));
        // The log line names the file, patient and item too.
        QVERIFY2(errors.contains(".\\analysisresult(1") && errors.contains("data.db, patient 1, item \"PT\": "),
                 errors.constData());
    }
}

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], childOption) == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    tst_CurveStorage test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_curvestorage.moc"
