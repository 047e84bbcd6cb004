// Power cuts at many points of Core's writes and of dbupdate's upgrade, with
// the preloaded VFS of powerlossvfs.cpp: after each cut, what was reported
// saved reads back, every file passes SQLite's integrity check, every .bak
// is a complete copy, and dbupdate run again completes.
//
// Two models of the file system: "plain" (only data since the last sync is
// lost or torn) and "strict" (the creation, deletion and renaming of a file
// are lost too unless its folder was synced). POWERLOSS_ROUNDS sets the
// rounds per scenario (default 40); a failure names the cut point and seed
// that reproduce it (POWERLOSS_CUT, POWERLOSS_SEED, POWERLOSS_MODEL).

#include "dbupdaterun.h"
#include "powerlosscurve.h"

#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <functional>

using namespace dbupdaterun;

namespace {

const QStringList databases{QStringLiteral("profile.db"), QStringLiteral("data.db"), QStringLiteral("qc.db")};
constexpr int cutExitCode = 99;

int rounds()
{
    const int n = qEnvironmentVariableIntValue("POWERLOSS_ROUNDS");
    return n > 0 ? n : 40;
}

struct Program
{
    QString path;
    QStringList arguments;
    QMap<QString, QString> environment;
};

struct Outcome
{
    int exitCode = -1;
    QByteArray output;
    QString errors;
};

// Runs program in directory with the VFS preloaded.
Outcome runCut(const Program &program, const QString &directory, const QString &model, qint64 cut, quint64 seed,
               const QString &countFile = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
#ifdef POWERLOSS_ASAN
    // The sanitizer's runtime is loaded after the preloaded VFS here.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
#endif
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(POWERLOSS_VFS));
    env.insert(QStringLiteral("POWERLOSS_ROOT"), directory);
    env.insert(QStringLiteral("POWERLOSS_MODEL"), model);
    env.insert(QStringLiteral("POWERLOSS_CUT"), QString::number(cut));
    env.insert(QStringLiteral("POWERLOSS_SEED"), QString::number(seed));
    if (!countFile.isEmpty())
        env.insert(QStringLiteral("POWERLOSS_COUNT"), countFile);
    for (auto i = program.environment.cbegin(); i != program.environment.cend(); ++i)
        env.insert(i.key(), i.value());
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(directory);
    process.start(program.path, program.arguments);
    Outcome outcome;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        outcome.errors = QStringLiteral("did not end normally");
        return outcome;
    }
    outcome.exitCode = process.exitCode();
    outcome.output = process.readAllStandardOutput();
    outcome.errors = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

bool copyInstallation(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    for (const QString &file : databases) {
        if (!QFile::copy(QDir(from).filePath(file), QDir(to).filePath(file)))
            return false;
    }
    return true;
}

// A file's content as a sorted dump: the same rows in another order (a
// rerun of dbupdate deletes and inserts settings again) count as the same.
QString logicalDump(const QString &file)
{
    QStringList lines = dump(file).split(QLatin1Char('\n'));
    lines.sort();
    return lines.join(QLatin1Char('\n'));
}

QString integrity(const QString &file)
{
    return sqlite3(file, "PRAGMA integrity_check;\n").trimmed();
}

// The number acknowledged last in a writer's output ("ack N" lines), 0 for none.
int lastAcknowledged(const QByteArray &output)
{
    int last = 0;
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("ack "))
            last = line.mid(4).toInt();
    }
    return last;
}

// Every file of the directory, for a message.
QString listing(const QString &directory)
{
    QStringList entries;
    const QFileInfoList infos = QDir(directory).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QFileInfo &info : infos)
        entries << QStringLiteral("%1 (%2 bytes)").arg(info.fileName()).arg(info.size());
    return entries.join(QLatin1String(", "));
}

} // namespace

class tst_PowerLoss : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writer_data();
    void writer();
    void calibration();
    void dbupdate_data();
    void dbupdate();

private:
    // Runs `rounds` cuts spread over the program's events, each in a fresh
    // copy of the example installation, and checks each with check(), which
    // returns the problems found. Returns the problems of all rounds, each
    // prefixed with what reproduces it.
    QStringList cutRounds(const Program &program, const QString &model, int count, quint64 seedBase,
                          const std::function<QStringList(const QString &, const Outcome &)> &check);
    QStringList checkWriter(const QString &mode, const QString &directory, const Outcome &outcome) const;
    QStringList checkUpgrade(bool backup, const QString &directory, const Outcome &outcome) const;

    QTemporaryDir m_work;
    QString m_template;
    QMap<QString, QString> m_oldDump, m_newDump;
    int m_dirs = 0;
};

void tst_PowerLoss::initTestCase()
{
    QVERIFY(m_work.isValid());
    // The example old installation, and its dumps before and after dbupdate.
    m_template = m_work.filePath(QStringLiteral("template"));
    QVERIFY(QDir().mkpath(m_template));
    loadInstallation(m_template);
    const QString upgraded = m_work.filePath(QStringLiteral("upgraded"));
    QVERIFY(copyInstallation(m_template, upgraded));
    QCOMPARE(run(upgraded, {QStringLiteral("-q")}).exitCode, 0);
    for (const QString &file : databases) {
        m_oldDump[file] = logicalDump(QDir(m_template).filePath(file));
        m_newDump[file] = logicalDump(QDir(upgraded).filePath(file));
        QVERIFY(!m_oldDump[file].isEmpty());
    }
    QVERIFY(m_oldDump[QStringLiteral("profile.db")] != m_newDump[QStringLiteral("profile.db")]);
    // The upgrade gives the same content every time, so a dump tells old
    // from new.
    const QString again = m_work.filePath(QStringLiteral("again"));
    QVERIFY(copyInstallation(m_template, again));
    QCOMPARE(run(again, {QStringLiteral("-q")}).exitCode, 0);
    for (const QString &file : databases)
        QCOMPARE(logicalDump(QDir(again).filePath(file)), m_newDump[file]);
}

QStringList tst_PowerLoss::cutRounds(const Program &program, const QString &model, int count, quint64 seedBase,
                                     const std::function<QStringList(const QString &, const Outcome &)> &check)
{
    // How many events the program makes without a cut.
    const QString counting = m_work.filePath(QStringLiteral("round-%1").arg(++m_dirs));
    if (!copyInstallation(m_template, counting))
        return {QStringLiteral("cannot copy the example installation")};
    const QString countFile = m_work.filePath(QStringLiteral("events-%1").arg(m_dirs));
    const Outcome full = runCut(program, counting, model, 0, seedBase, countFile);
    QFile counted(countFile);
    const qint64 events = counted.open(QIODevice::ReadOnly) ? counted.readAll().trimmed().toLongLong() : 0;
    if (full.exitCode != 0 || events < 10)
        return {QStringLiteral("%1 without a cut: exit code %2, %3 events (is the VFS preloaded?): %4")
                    .arg(program.path).arg(full.exitCode).arg(events).arg(full.errors)};
    QDir(counting).removeRecursively();

    QStringList problems;
    int lostRounds = 0;
    QRandomGenerator random{quint32(seedBase)};
    for (int r = 0; r < count; ++r) {
        // One cut in each of `count` - 1 equal stretches of the events, and
        // one right after the program's normal end (events + 1).
        const qint64 cut = r == count - 1 ? events + 1
                                          : 1 + (r * events + qint64(random.bounded(quint32(events)))) / (count - 1);
        const quint64 seed = seedBase + quint64(r);
        const QString directory = m_work.filePath(QStringLiteral("round-%1").arg(++m_dirs));
        if (!copyInstallation(m_template, directory))
            return problems << QStringLiteral("cannot copy the example installation");
        const Outcome outcome = runCut(program, directory, model, cut, seed);
        QStringList found;
        if (outcome.exitCode != cutExitCode && outcome.exitCode != 0)
            found << QStringLiteral("exit code %1: %2").arg(outcome.exitCode).arg(outcome.errors);
        else
            found = check(directory, outcome);
        if (!found.isEmpty()) {
            ++lostRounds;
            problems << QStringLiteral("POWERLOSS_MODEL=%1 POWERLOSS_CUT=%2 POWERLOSS_SEED=%3: %4")
                            .arg(model).arg(cut).arg(seed).arg(found.join(QLatin1String("; ")));
        } else {
            QDir(directory).removeRecursively();
        }
    }
    qInfo("%s %s, %s model: %d of %d rounds found a loss (%lld events)", qPrintable(QFileInfo(program.path).fileName()),
          qPrintable(program.arguments.join(QLatin1Char(' '))), qPrintable(model), lostRounds, count, events);
    return problems;
}

QStringList tst_PowerLoss::checkWriter(const QString &mode, const QString &directory, const Outcome &outcome) const
{
    QStringList problems;
    for (const QString &file : databases) {
        const QString verdict = integrity(QDir(directory).filePath(file));
        if (verdict != QLatin1String("ok"))
            problems << QStringLiteral("%1 is damaged: %2").arg(file, verdict);
    }
    const int acknowledged = lastAcknowledged(outcome.output);
    // n -> what was stored under it
    QMap<int, QString> stored;
    const bool values = mode == QLatin1String("setvalue");
    const QString rows = values
        ? sqlite3(QDir(directory).filePath(QStringLiteral("profile.db")),
                  "select substr(name, 11), value from profile where name like 'powerloss/%';\n")
        : sqlite3(QDir(directory).filePath(QStringLiteral("data.db")),
                  "select substr(item, 3), hex(curve) from curve where patientId = 1 and item like 'PL%';\n");
    for (const QString &row : rows.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        stored.insert(row.section(QLatin1Char('|'), 0, 0).toInt(), row.section(QLatin1Char('|'), 1));
    for (auto i = stored.cbegin(); i != stored.cend(); ++i) {
        const QString expected = values ? QString::number(i.key())
                                        : QString::fromLatin1(powerlossCurve(i.key()).toBuffer().toHex().toUpper());
        if (i.value() != expected)
            problems << QStringLiteral("%1 %2 reads back changed").arg(mode).arg(i.key());
        if (i.key() > acknowledged + 1)
            problems << QStringLiteral("%1 %2 is stored though it was never written").arg(mode).arg(i.key());
    }
    QStringList lost;
    for (int n = 1; n <= acknowledged; ++n) {
        if (!stored.contains(n))
            lost << QString::number(n);
    }
    if (!lost.isEmpty())
        problems << QStringLiteral("acknowledged %1 %2 lost (acknowledged up to %3)")
                        .arg(mode, lost.join(QLatin1Char(','))).arg(acknowledged);
    return problems;
}

void tst_PowerLoss::writer_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("synchronous");   // empty: Core's own setting
    for (const char *mode : {"setvalue", "curve"}) {
        for (const char *model : {"plain", "strict"})
            QTest::addRow("%s, %s model", mode, model) << mode << model << QString();
        // The model's only extra loss is the folder not synced after a
        // commit's journal deletion, which EXTRA syncs.
        QTest::addRow("%s, strict model, synchronous=EXTRA", mode) << mode << "strict" << "EXTRA";
    }
}

// Acknowledged setValue writes and curve saves survive a cut at any point.
void tst_PowerLoss::writer()
{
    QFETCH(QString, mode);
    QFETCH(QString, model);
    QFETCH(QString, synchronous);
    Program program{QStringLiteral(POWERLOSS_WRITER), {mode, QStringLiteral("12")}, {}};
    if (!synchronous.isEmpty())
        program.environment.insert(QStringLiteral("POWERLOSS_SYNCHRONOUS"), synchronous);
    const QStringList problems = cutRounds(
        program, model, rounds(), 1000 + quint64(qChecksum(QByteArrayView(QTest::currentDataTag()))) * 1000,
        [&](const QString &directory, const Outcome &outcome) { return checkWriter(mode, directory, outcome); });
    QVERIFY2(problems.isEmpty(), qPrintable(QStringLiteral("%1 rounds lost data, the first: %2")
                                                .arg(problems.size()).arg(problems.value(0))));
}

// The test catches a loss: when no sync takes effect (a disk that ignores
// flushes, which is what synchronous=OFF amounts to, whatever setting Core's
// connections use), the cut loses acknowledged writes even in the plain
// model.
void tst_PowerLoss::calibration()
{
    const Program program{QStringLiteral(POWERLOSS_WRITER), {QStringLiteral("setvalue"), QStringLiteral("12")},
                          {{QStringLiteral("POWERLOSS_SYNC"), QStringLiteral("ignore")}}};
    const int count = qMax(rounds(), 20);
    const QStringList problems = cutRounds(program, QStringLiteral("plain"), count, 7000,
                                           [&](const QString &directory, const Outcome &outcome) {
                                               return checkWriter(QStringLiteral("setvalue"), directory, outcome);
                                           });
    QVERIFY2(problems.size() >= count / 4, qPrintable(QString::number(problems.size())));
    QVERIFY2(problems.join(QLatin1Char('\n')).contains(QLatin1String("lost")), qPrintable(problems.value(0)));
}

QStringList tst_PowerLoss::checkUpgrade(bool backup, const QString &directory, const Outcome &outcome) const
{
    QStringList problems;
    // Cut after dbupdate had ended (with exit code 0, as without a cut): the
    // upgrade was reported done.
    const bool done = outcome.errors.contains(QLatin1String("(exit)"));
    const QDir dir(directory);
    QMap<QString, bool> changed;
    for (const QString &file : databases) {
        const QString verdict = integrity(dir.filePath(file));
        if (verdict != QLatin1String("ok")) {
            problems << QStringLiteral("%1 is damaged: %2").arg(file, verdict);
            continue;
        }
        const QString content = logicalDump(dir.filePath(file));
        changed[file] = content != m_oldDump[file];
        if (content != m_oldDump[file] && content != m_newDump[file])
            problems << QStringLiteral("%1 is neither as before nor upgraded").arg(file);
        else if (done && content != m_newDump[file])
            problems << QStringLiteral("%1 is not upgraded, though dbupdate had reported it done").arg(file);
    }
    // Every .bak is a whole copy of the file as a run found it, as anything
    // that opens it finds it (a journal left beside a copy is rolled back
    // first): the first run found every file as before the upgrade; the
    // rerun may find one upgraded and copy that.
    const auto checkCopies = [&](const QString &when, bool upgradedToo) {
        QMap<QString, bool> complete;
        const QStringList copies = dir.entryList({QStringLiteral("*.bak")}, QDir::Files, QDir::Name);
        for (const QString &copy : copies) {
            const QString origin = copy.section(QLatin1Char('.'), 0, 1);
            const qint64 bytes = QFileInfo(dir.filePath(copy)).size();
            const QString verdict = integrity(dir.filePath(copy));
            if (verdict != QLatin1String("ok"))
                problems << QStringLiteral("%1 %2 is damaged (%3 bytes): %4").arg(when, copy).arg(bytes).arg(verdict);
            else if (const QString content = logicalDump(dir.filePath(copy)); content == m_oldDump.value(origin))
                complete[origin] = true;
            else if (!upgradedToo || content != m_newDump.value(origin))
                problems << QStringLiteral("%1 %2 is not a complete copy of %3 (%4 bytes)")
                                .arg(when, copy, origin).arg(bytes);
        }
        return complete;
    };
    if (backup) {
        const QMap<QString, bool> complete = checkCopies(QStringLiteral("after the cut"), false);
        for (const QString &file : databases) {
            if (changed.value(file) && !complete.value(file))
                problems << QStringLiteral("%1 was upgraded but has no complete backup").arg(file);
        }
    }
    if (!problems.isEmpty())
        return problems << listing(directory);

    const Result rerun = dbupdaterun::run(directory, backup ? QStringList{QStringLiteral("-q"), QStringLiteral("--backup")}
                                                            : QStringList{QStringLiteral("-q")});
    if (rerun.exitCode != 0)
        return problems << QStringLiteral("the rerun failed with exit code %1: %2").arg(rerun.exitCode).arg(rerun.warnings)
                        << listing(directory);
    for (const QString &file : databases) {
        if (logicalDump(dir.filePath(file)) != m_newDump[file])
            problems << QStringLiteral("%1 is not upgraded after the rerun").arg(file);
    }
    if (backup)
        checkCopies(QStringLiteral("after the rerun"), true);
    // Nothing unfinished is left: no journals, no temporary copies.
    static const QRegularExpression expected(QStringLiteral("^(profile|data|qc)\\.db(\\..*\\.bak)?$|\\.txt$"));
    const QStringList files = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &file : files) {
        if (!expected.match(file).hasMatch())
            problems << QStringLiteral("%1 is left over after the rerun").arg(file);
    }
    if (!problems.isEmpty())
        problems << listing(directory);
    return problems;
}

void tst_PowerLoss::dbupdate_data()
{
    QTest::addColumn<bool>("backup");
    QTest::addColumn<QString>("model");
    for (const bool backup : {false, true}) {
        for (const char *model : {"plain", "strict"})
            QTest::addRow("%s, %s model", backup ? "--backup" : "no backup", model) << backup << model;
    }
}

// An upgrade cut at any point leaves each file as it was or upgraded, every
// backup complete, and the rerun completes.
void tst_PowerLoss::dbupdate()
{
    QFETCH(bool, backup);
    QFETCH(QString, model);
    Program program{QStringLiteral(DBUPDATE_PATH), {QStringLiteral("-q")}, {}};
    if (backup)
        program.arguments << QStringLiteral("--backup");
    const QStringList problems = cutRounds(
        program, model, rounds(), 3000 + quint64(qChecksum(QByteArrayView(QTest::currentDataTag()))) * 1000,
        [&](const QString &directory, const Outcome &outcome) { return checkUpgrade(backup, directory, outcome); });
    QVERIFY2(problems.isEmpty(), qPrintable(QStringLiteral("%1 rounds found a loss, the first: %2")
                                                .arg(problems.size()).arg(problems.value(0))));
}

QTEST_GUILESS_MAIN(tst_PowerLoss)
#include "tst_powerloss.moc"
