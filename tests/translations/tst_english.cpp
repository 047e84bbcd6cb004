/*
 * Checks the English translations end to end. initTestCase installs the core_en catalog and
 * records the warnings of the first Profile::instance() in an empty folder. startupMessages
 * compares those, and the warnings of further Profile objects built over broken files, with exact
 * English texts. texts compares error texts, result strings and a serial error with English
 * strings. dbupdateWritesEnglish runs a copy of dbupdate laid out as an installation and checks
 * that the settings it writes hold no Han characters.
 */
#include <analysisresult.h>
#include <profile.h>
#include <serial.h>

#include "dbupdaterun.h"
#include "testsupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTranslator>
#include <QtTest/QTest>

#include <algorithm>

using namespace testsupport;
using namespace dbupdaterun;

// With the English catalogs loaded as an application loads them, every text
// Core shows or returns is English, and dbupdate writes English names.
class tst_English : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void startupMessages();
    void texts_data();
    void texts();
    void dbupdateWritesEnglish();

private:
    QStringList m_startup;
    // Created in initTestCase; the expected empty-folder message names its path.
    std::unique_ptr<WorkingDirectory> m_dir;
};

void tst_English::initTestCase()
{
    auto *translator = new QTranslator(QCoreApplication::instance());   // owned by the application
    QVERIFY(translator->load(QStringLiteral("core_en"), QStringLiteral(QM_DIR)));
    // Installed before Profile::instance() below, so the start-up warnings come out already
    // translated.
    QCoreApplication::installTranslator(translator);
    m_dir = std::make_unique<WorkingDirectory>();   // no files: every start-up message
    // Profile::instance() builds the store once per process, so its warnings can only be caught
    // here; they are kept for startupMessages.
    WarningCapture capture;
    Profile::instance();
    m_startup = capture.warnings();
}

void tst_English::startupMessages()
{
    // An empty folder gives exactly one warning, naming the folder with native separators.
    QCOMPARE(m_startup, (QStringList{
        QStringLiteral("The folder %1 holds no installation of the workstation (profile.db, data.db, qc.db not "
                       "found). For a new installation, run dbupdate --init in that folder; for an existing one, "
                       "start the program in its folder.").arg(QDir::toNativeSeparators(m_dir->path()))}));
    {
        // data.db that cannot be opened (a directory of that name), qc.db
        // damaged, and profile.db missing.
        WorkingDirectory dir;
        // A directory named data.db cannot be opened as a database; the expected list shows it is
        // also reported as holding no tables.
        QVERIFY(QDir().mkdir(QStringLiteral("data.db")));
        QFile qc(QStringLiteral("qc.db"));
        QVERIFY(qc.open(QIODevice::WriteOnly));
        // Writes 28 bytes of text 40 times, 1120 bytes in all, which SQLite refuses as not a
        // database.
        QVERIFY(qc.write(QByteArray("no database here, only text ").repeated(40)) > 0);
        qc.close();
        WarningCapture capture;
        // A separate Profile rather than the singleton, so the constructor runs again in this
        // folder; the four warnings come in the order profile.db, data.db, qc.db.
        Profile other;
        QCOMPARE(capture.warnings(),
                 (QStringList{QStringLiteral("profile.db not found in the folder %1. Restore what is missing from a "
                                             "backup with dbupdate --restore, or start the program in the "
                                             "installation's folder.").arg(QDir::toNativeSeparators(dir.path())),
                              QStringLiteral("Cannot open the database file data.db"),
                              QStringLiteral("Wrong database file data.db: it holds no tables"),
                              QStringLiteral("The database file qc.db is damaged (file is not a database). "
                                             "Restore it from a backup with dbupdate --restore.")}));
    }
    QVERIFY(QDir().mkdir(QStringLiteral("folder.db")));
    WarningCapture capture;
    // A directory passed as the settings file; only the first line of its warning is fixed and
    // other warnings may come with it, hence any_of.
    Profile other(QStringLiteral("folder.db"));
    const QStringList warnings = capture.warnings();
    QVERIFY2(std::any_of(warnings.cbegin(), warnings.cend(), [](const QString &w) {
                 return w.startsWith(QLatin1String("Cannot load the settings file folder.db\n"));
             }),
             qPrintable(warnings.join(QLatin1Char('|'))));
}

void tst_English::texts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // Builds a result that holds only the error code and returns its errorText().
    const auto error = [](AnalysisResult::ErrorCode code) { return AnalysisResult(code).errorText(); };
    QTest::newRow("invalid value") << error(AnalysisResult::InvalidValue) << "Invalid value";
    QTest::newRow("unknown error") << error(AnalysisResult::UnknownError) << "Unknown error";
    QTest::newRow("null result") << error(AnalysisResult::NullResult) << "No result";
    QTest::newRow("no standard curve") << error(AnalysisResult::NoStandardCurve) << "No standard curve";
    QTest::newRow("invalid standard curve") << error(AnalysisResult::InvalidStandardCurve) << "Invalid standard curve";
    QTest::newRow("standard curve setting") << error(AnalysisResult::StandardCurveSettingError)
                                            << "The standard curve is set up wrongly";
    QTest::newRow("invalid method") << error(AnalysisResult::InvalidCalcMethod) << "Invalid calculation method";
    QTest::newRow("missing parameter") << error(AnalysisResult::MissingCalcParameter)
                                       << "A parameter the calculation needs is missing";

    AnalysisResult marked(12.5);
    // With four flags on 12.5, the value is printed with two decimals, the marks come before it
    // and an arrow after it.
    marked.setFlags(ka::ManualInputFlag | ka::DilutionResultFlag | ka::LowerReportLimitFlag | ka::UpperMarkLimitFlag);
    QTest::newRow("marks") << marked.toString() << "M!< 12.50 ↑";
    AnalysisResult low(3.0);
    low.setFlags(ka::UpperReportLimitFlag | ka::LowerMarkLimitFlag);
    // Compared with the row above, the upper report limit gives > and the lower mark limit gives
    // ↓.
    QTest::newRow("more marks") << low.toString() << "> 3.00 ↓";
    QTest::newRow("not clotted") << AnalysisResult(AnalysisResult::notClottedValue).toString() << "Not clotted";
    QTest::newRow("cannot be calculated") << AnalysisResult(AnalysisResult::InvalidValue).toString() << "---.-";

    Serial serial;
    // The port is never opened, so its error string is the not-open message.
    serial.clear();
    QTest::newRow("serial error") << serial.errorString() << "The serial port is not open";
}

void tst_English::texts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

// dbupdate installed as <prefix>/bin/dbupdate finds the English catalog in
// <prefix>/share/Core/translations by its bare name, as the manual page shows
// it; then nothing it writes is Chinese. A catalog it cannot find gets one
// warning line naming where it looked.
void tst_English::dbupdateWritesEnglish()
{
    QTemporaryDir prefix;
    QVERIFY(QDir().mkpath(prefix.filePath(QStringLiteral("bin")))
            && QDir().mkpath(prefix.filePath(QStringLiteral("share/Core/translations"))));
    const QString program = prefix.filePath(QStringLiteral("bin/dbupdate"));
    // Copies the built binary and the English catalog into that layout under a temporary prefix,
    // which is removed when the test ends.
    QVERIFY(QFile::copy(QStringLiteral(DBUPDATE_PATH), program));
    QVERIFY(QFile::copy(QStringLiteral(QM_DIR "/dbupdate_en.qm"),
                        prefix.filePath(QStringLiteral("share/Core/translations/dbupdate_en.qm"))));
    // Runs the copied program in the given folder and returns its exit code and its standard
    // error, where its warnings go.
    const auto runInstalled = [&program](const QString &directory, const QStringList &arguments) {
        QProcess process;
        process.setWorkingDirectory(directory);
        process.start(program, arguments);
        process.waitForFinished(120000);
        return std::make_pair(process.exitCode(), QString::fromUtf8(process.readAllStandardError()));
    };

    QTemporaryDir dir;
    loadInstallation(dir.path());
    const QString profile = dir.filePath(QStringLiteral("profile.db"));
    // Reads the whole profile table into a name-to-value map, so the two runs can be compared key
    // by key.
    const auto settings = [&profile] {
        QMap<QString, QString> map;
        for (const QVariantList &row : selectRows(profile, QStringLiteral("select name, value from profile")))
            map.insert(row.at(0).toString(), row.at(1).toString());
        return map;
    };
    const QMap<QString, QString> before = settings();
    // Passes -q with the catalog's bare file name; no warning may mention dbupdate_en, which shows
    // the catalog was found.
    const auto [exitCode, warnings] = runInstalled(dir.path(), {QStringLiteral("-q"), QStringLiteral("dbupdate_en.qm")});
    QCOMPARE(exitCode, 0);
    QVERIFY2(!warnings.contains(QLatin1String("dbupdate_en")), qPrintable(warnings));
    const QMap<QString, QString> after = settings();
    const QRegularExpression han(QStringLiteral("\\p{Han}"));
    int written = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        // Only keys dbupdate added or changed are checked; a key absent before reads as an empty
        // string, so a new key with the value Sample type counts as written.
        if (before.value(it.key()) == *it)
            continue;
        ++written;
        QVERIFY2(!it->contains(han), qPrintable(it.key() + QLatin1String(" = ") + *it));
    }
    // At least seven settings must change, so the Han check cannot pass on a profile that was left
    // untouched.
    QVERIFY(written >= 7);
    QCOMPARE(after.value(QStringLiteral("dilution")),
             QStringLiteral("Series 1;1/5;1/10;1/20;1/30,Series 2;1/5;1/10;1/20;1/30;1/40,Series 3;1/1;1/2;1/4;1/8,"
                            "Series 4;1/1;3/4;1/2;1/4"));
    QCOMPARE(after.value(QStringLiteral("patient/sampleType")), QStringLiteral("Sample type"));
    QCOMPARE(after.value(QStringLiteral("reagent/initVolume")), QStringLiteral("Initial volume [ul]"));
    QCOMPARE(after.value(QStringLiteral("patient/hospitalNo")), QStringLiteral("Inpatient No."));

    const auto [missingExit, missingWarnings] = runInstalled(dir.path(), {QStringLiteral("-q"), QStringLiteral("dbupdate_xx")});
    QCOMPARE(missingExit, 0);
    // (The other lines are the defaults the first run added, kept.)
    const QStringList lines = missingWarnings.split(QLatin1Char('\n')).filter(QStringLiteral("dbupdate_xx"));
    // Exactly one stderr line names the missing catalog, and it must also name the translations
    // folder under the prefix where dbupdate looked.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QLatin1String("dbupdate_xx"))
                 && lines.first().contains(prefix.filePath(QStringLiteral("share/Core/translations"))),
             qPrintable(lines.first()));
}

QTEST_GUILESS_MAIN(tst_English)
#include "tst_english.moc"
