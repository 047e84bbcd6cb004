#include "testsupport.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtTest/QTest>

#include <memory>
#include <vector>

using namespace testsupport;

// Runs hostapplication again and again, each time in a fresh folder, the
// way a workstation starts and ends all day: no run may crash, abort, or
// draw a sanitizer report, and every write a run was told was saved must be
// in the files afterwards. Sanitizer builds run it more often (their runs
// are the ones that see the faults). A run mostly waits for its commits to
// reach the disk, so a few run side by side.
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

constexpr int runsAtOnce = 4;

// Lines on standard error that show a fault, whatever the exit code says.
const QRegularExpression faultLine(QStringLiteral("^.*(FAIL|Sanitizer|runtime error|QSqlDatabasePrivate|QJSEngine).*$"),
                                   QRegularExpression::MultilineOption);

QStringList storeStatements()
{
    QStringList data{QStringLiteral("create table curve(patientId integer, item text, curve blob)"),
                     QStringLiteral("create table patient(id integer primary key, sampleNo text, date text)")};
    for (int i = 1; i <= 5; ++i)
        data << QStringLiteral("insert into patient(sampleNo, date) values('%1', '2026-03-01')").arg(i);
    return data;
}

struct Run
{
    int index = 0;
    QTemporaryDir dir;
    QProcess host;
};

// Checks one finished run; returns what is wrong, or nothing.
QString checkRun(Run &run)
{
    const char *variant = run.index % 2 ? "pool" : "main";
    const QString out = QString::fromUtf8(run.host.readAllStandardOutput());
    const QString err = QString::fromUtf8(run.host.readAllStandardError());
    QStringList faults;
    for (auto it = faultLine.globalMatch(err); it.hasNext();)
        faults << it.next().captured();
    const QString where = QStringLiteral("run %1 (%2), exit status %3, code %4: ")
                              .arg(run.index).arg(QLatin1String(variant)).arg(run.host.exitStatus())
                              .arg(run.host.exitCode());
    if (run.host.exitStatus() != QProcess::NormalExit || run.host.exitCode() != 0 || !faults.isEmpty())
        return where + (faults.isEmpty() ? err.right(2000) : faults.join(QLatin1Char('\n')));

    // Every acknowledged write is in the files.
    int settings = 0;
    int curves = 0;
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.value(0) == QLatin1String("setting")) {
            ++settings;
            const QVariant stored = selectValue(run.dir.filePath(QStringLiteral("profile.db")),
                                                QStringLiteral("select value from profile where name = '%1'")
                                                    .arg(words.value(1)));
            if (stored.toString() != words.value(2))
                return where + QStringLiteral("acknowledged, but not in profile.db: ") + line;
        } else if (words.value(0) == QLatin1String("curve")) {
            ++curves;
            const QVariant stored = selectValue(run.dir.filePath(QStringLiteral("data.db")),
                                                QStringLiteral("select count(*) from curve where patientId = %1")
                                                    .arg(words.value(1)));
            if (stored.toInt() != 1)
                return where + QStringLiteral("acknowledged, but not in data.db: ") + line;
        } else {
            return where + QStringLiteral("unexpected output: ") + line;
        }
    }
    // Everything done before the end must have been acknowledged.
    if (settings < 17 || curves < 17)
        return where + QStringLiteral("only %1 settings and %2 curves acknowledged").arg(settings).arg(curves);
    return {};
}

} // namespace

void tst_HostApplication::runsEndCleanly()
{
    const int runs = runCount();
    QStringList failures;
    for (int first = 0; first < runs; first += runsAtOnce) {
        std::vector<std::unique_ptr<Run>> wave;
        for (int index = first; index < std::min(runs, first + runsAtOnce); ++index) {
            auto run = std::make_unique<Run>();
            run->index = index;
            QVERIFY(run->dir.isValid());
            const QString previous = QDir::currentPath();
            QDir::setCurrent(run->dir.path());
            const bool made = createStoreFiles(storeStatements());
            QDir::setCurrent(previous);
            QVERIFY(made);
            run->host.setWorkingDirectory(run->dir.path());
            run->host.start(QStringLiteral(HOST_PATH), {QLatin1String(index % 2 ? "pool" : "main")});
            wave.push_back(std::move(run));
        }
        for (const auto &run : wave) {
            QVERIFY2(run->host.waitForFinished(120000),
                     qPrintable(QStringLiteral("run %1 did not end within 120 s").arg(run->index)));
            const QString fault = checkRun(*run);
            if (!fault.isEmpty()) {
                qWarning().noquote() << fault;   // in full: a failure message is cut short
                failures << fault;
            }
        }
    }
    QVERIFY2(failures.isEmpty(),
             qPrintable(QStringLiteral("%1 of %2 runs failed (each is shown above)").arg(failures.size()).arg(runs)));
}

QTEST_GUILESS_MAIN(tst_HostApplication)
#include "tst_hostapplication.moc"
