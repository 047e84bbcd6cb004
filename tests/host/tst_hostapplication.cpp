#include "testsupport.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtTest/QTest>

using namespace testsupport;

// Runs hostapplication again and again, each time in a fresh folder, the
// way a workstation starts and ends all day: no run may crash, abort, or
// draw a sanitizer report, and every write a run was told was saved must be
// in the files afterwards. Sanitizer builds run it more often (their runs
// are the ones that see the faults), within CI's time.
class tst_HostApplication : public QObject
{
    Q_OBJECT

private slots:
    void runsEndCleanly();
};

namespace {

constexpr int runCount()
{
#if defined(__SANITIZE_ADDRESS__)
    return 100;
#elif defined(__SANITIZE_THREAD__)
    return 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return 100;
#elif __has_feature(thread_sanitizer)
    return 20;
#else
    return 10;
#endif
#else
    return 10;
#endif
}

// Lines on standard error that show a fault, whatever the exit code says.
const QRegularExpression faultLine(QStringLiteral(
    "^FAIL|Sanitizer|runtime error|QSqlDatabasePrivate|QJSEngine"), QRegularExpression::MultilineOption);

QStringList storeStatements()
{
    QStringList data{QStringLiteral("create table curve(patientId integer, item text, curve blob)"),
                     QStringLiteral("create table patient(id integer primary key, sampleNo text, date text)")};
    for (int i = 1; i <= 5; ++i)
        data << QStringLiteral("insert into patient(sampleNo, date) values('%1', '2026-03-01')").arg(i);
    return data;
}

} // namespace

void tst_HostApplication::runsEndCleanly()
{
    const int runs = runCount();
    for (int run = 0; run < runs; ++run) {
        const char *variant = run % 2 ? "pool" : "main";
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            const QString previous = QDir::currentPath();
            QDir::setCurrent(dir.path());
            const bool made = createStoreFiles(storeStatements());
            QDir::setCurrent(previous);
            QVERIFY(made);
        }

        QProcess host;
        host.setWorkingDirectory(dir.path());
        host.start(QStringLiteral(HOST_PATH), {QLatin1String(variant)});
        QVERIFY2(host.waitForFinished(60000), "hostapplication did not end within 60 s");
        const QString out = QString::fromUtf8(host.readAllStandardOutput());
        const QString err = QString::fromUtf8(host.readAllStandardError());
        const QString where = QStringLiteral("run %1 (%2): exit status %3, code %4\n%5")
                                  .arg(run).arg(QLatin1String(variant)).arg(host.exitStatus())
                                  .arg(host.exitCode()).arg(err);
        QVERIFY2(host.exitStatus() == QProcess::NormalExit && host.exitCode() == 0, qPrintable(where));
        QVERIFY2(!faultLine.match(err).hasMatch(), qPrintable(where));

        // Every acknowledged write is in the files.
        int settings = 0;
        int curves = 0;
        for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList words = line.split(QLatin1Char(' '));
            if (words.value(0) == QLatin1String("setting")) {
                ++settings;
                QCOMPARE(selectValue(dir.filePath(QStringLiteral("profile.db")),
                                     QStringLiteral("select value from profile where name = '%1'").arg(words.value(1)))
                             .toString(),
                         words.value(2));
            } else if (words.value(0) == QLatin1String("curve")) {
                ++curves;
                QCOMPARE(selectValue(dir.filePath(QStringLiteral("data.db")),
                                     QStringLiteral("select count(*) from curve where patientId = %1").arg(words.value(1)))
                             .toInt(),
                         1);
            } else {
                QFAIL(qPrintable(QStringLiteral("run %1: unexpected output line: %2").arg(run).arg(line)));
            }
        }
        // Everything before the end must have been acknowledged.
        QVERIFY2(settings >= 17 && curves >= 17, qPrintable(where + out));
    }
}

QTEST_GUILESS_MAIN(tst_HostApplication)
#include "tst_hostapplication.moc"
