// Failing I/O calls under Core's writes and reads, with the preloaded VFS of
// iofaultvfs.cpp: for each operation and each kind of call, the call of each
// number in turn fails (once, and from then on), and afterwards
//  - no success is reported for a change that is not in the file, and no
//    failure for one that is (columns "wrong success" and "inconsistent");
//  - memory (value() and the typed getter) agrees with the file, a success
//    of a save left the data connection durable, every file passes the
//    integrity check, no file is left that was not there, and the next run
//    without a fault completes ("inconsistent");
//  - a failure's message names the cause: an I/O error as an I/O error, a
//    full disk as full, a file that cannot be opened as such, never a lock,
//    a permission or damage, and without Qt's words on the failed step
//    ("wrong message").
// A table of the counts is printed; any non-zero cell fails the test.
// IOFAULT_SAMPLE sets how many call numbers of each kind are tried at most
// (spread over all of them, the first and the last among them; default 5);
// 0 tries every one. The row "lock held, released" of the curves' writes
// fails the first N lock calls (a file another program held until then) for
// every N: a save must not go on when it could not make the connection
// durable. IOFAULT_OPS limits the operations (a comma-separated list of
// setvalue, remove, save, erase, load, sampleno).

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtTest/QTest>

#include <functional>

namespace {

const QStringList databases{QStringLiteral("profile.db"), QStringLiteral("data.db"), QStringLiteral("qc.db")};
const QStringList kinds{QStringLiteral("read"),     QStringLiteral("write"), QStringLiteral("full"),
                        QStringLiteral("sync"),     QStringLiteral("dirsync"), QStringLiteral("truncate"),
                        QStringLiteral("fstat"),    QStringLiteral("lock"),  QStringLiteral("delete"),
                        QStringLiteral("open")};

struct Fault
{
    QString kind;
    qint64 at = 0;
    bool persist = false;
    qint64 times = 1;

    QString text() const
    {
        return QStringLiteral("IOFAULT_KIND=%1 IOFAULT_AT=%2 IOFAULT_PERSIST=%3 IOFAULT_TIMES=%4")
            .arg(kind).arg(at).arg(int(persist)).arg(times);
    }
};

struct Run
{
    int exitCode = -1;
    QMap<QString, QString> out;
    QString errors;
};

Run runCore(const QString &op, const QString &directory, const Fault &fault, const QString &countFile = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
#ifdef IOFAULT_ASAN
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
#endif
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(IOFAULT_VFS));
    env.insert(QStringLiteral("IOFAULT_ROOT"), directory);
    env.insert(QStringLiteral("IOFAULT_KIND"), fault.kind);
    env.insert(QStringLiteral("IOFAULT_AT"), QString::number(fault.at));
    env.insert(QStringLiteral("IOFAULT_PERSIST"), fault.persist ? QStringLiteral("1") : QStringLiteral("0"));
    env.insert(QStringLiteral("IOFAULT_TIMES"), QString::number(fault.times));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!countFile.isEmpty())
        env.insert(QStringLiteral("IOFAULT_COUNT"), countFile);
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(directory);
    process.start(QStringLiteral(IOFAULT_CORE), {op});
    Run run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        run.errors = QStringLiteral("did not end normally");
        return run;
    }
    run.exitCode = process.exitCode();
    run.errors = QString::fromUtf8(process.readAllStandardError());
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        const int space = line.indexOf(' ');
        if (space > 0)
            run.out.insert(QString::fromUtf8(line.left(space)), QString::fromUtf8(line.mid(space + 1)));
    }
    return run;
}

bool sqlite3(const QString &file, const QByteArray &input)
{
    QProcess process;
    process.start(QStringLiteral(SQLITE3_PATH), {QStringLiteral("-bail"), file});
    process.write(input);
    process.closeWriteChannel();
    return process.waitForFinished(60000) && process.exitCode() == 0;
}

QStringList listing(const QString &directory)
{
    return QDir(directory).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Asks a file one question through a connection of the test's own (which
// also rolls back a journal a failed write left).
QVariant ask(const QString &file, const QString &sql)
{
    QVariant answer;
    const QString name = QStringLiteral("ask");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(sql) && query.next())
                answer = query.value(0);
            else
                answer = QStringLiteral("(error: %1)").arg(query.lastError().text());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return answer;
}

// What a reported failure's message must and must not say.
bool namesIoCause(const QString &message)
{
    static const QStringList right{QStringLiteral("the disk reported a read or write error"),
                                   QStringLiteral("the disk is full"), QStringLiteral("cannot be opened")};
    // Qt's words on the step that failed ("Unable to fetch row") are noise
    // after the cause.
    static const QStringList wrong{QStringLiteral("another program"), QStringLiteral("read-only"),
                                   QStringLiteral("damaged"), QStringLiteral("no profile table"),
                                   QStringLiteral("no curve table"), QStringLiteral("Unable to "),
                                   QStringLiteral("Error opening database")};
    const auto has = [&message](const QString &s) { return message.contains(s); };
    return std::any_of(right.cbegin(), right.cend(), has) && std::none_of(wrong.cbegin(), wrong.cend(), has);
}

struct Counts
{
    int swept = 0;
    int wrongSuccess = 0;
    int inconsistent = 0;
    int wrongMessage = 0;
};

// The findings of one run: which columns it counts in, and why.
struct Finding
{
    bool wrongSuccess = false;
    bool inconsistent = false;
    bool wrongMessage = false;
    QStringList why;

    void success(const QString &w) { wrongSuccess = true; why << w; }
    void inconsistency(const QString &w) { inconsistent = true; why << w; }
    void message(const QString &w) { wrongMessage = true; why << w; }
};

const QString durable = QStringLiteral("but the disk reported an error while making it durable: ");

// The file's answer for the setting: its value, or "(absent)".
QString settingInFile(const QString &directory)
{
    const QVariant count = ask(QDir(directory).filePath(QStringLiteral("profile.db")),
                               QStringLiteral("select count(*) from profile where name='statim_sample_prefix'"));
    if (count.toInt() == 0 && count.toString() == QLatin1String("0"))
        return QStringLiteral("(absent)");
    return ask(QDir(directory).filePath(QStringLiteral("profile.db")),
               QStringLiteral("select value from profile where name='statim_sample_prefix'"))
        .toString();
}

int curveRows(const QString &directory, const QString &item)
{
    return ask(QDir(directory).filePath(QStringLiteral("data.db")),
               QStringLiteral("select count(*) from curve where patientId=1 and item='%1'").arg(item))
        .toInt();
}

// A fault that persists can leave a failed write's journal: SQLite needs it
// to roll the change back, which the next connection does. It must be gone
// after the next run; any other file, or one after a passing fault, counts.
Finding check(const QString &op, const QString &directory, const QStringList &before, const Run &run,
              bool persist)
{
    Finding f;
    if (run.exitCode != 0 || !run.out.contains(QStringLiteral("result"))) {
        f.inconsistency(QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.errors.left(400)));
        return f;
    }
    const bool ok = run.out.value(QStringLiteral("result")) == QLatin1String("1");
    const QString error = run.out.value(QStringLiteral("error"));
    QStringList after = listing(directory);
    if (persist) {
        after.removeIf([&before](const QString &file) {
            return file.endsWith(QLatin1String("-journal")) && before.contains(file.chopped(8));
        });
    }
    if (after != before)
        f.inconsistency(QStringLiteral("files left: %1").arg(after.join(QLatin1Char(' '))));

    if (op == QLatin1String("setvalue") || op == QLatin1String("remove")) {
        const QString wanted = op == QLatin1String("setvalue") ? QStringLiteral("NEW") : QStringLiteral("(absent)");
        const QString inFile = settingInFile(directory);
        const bool memoryOnly = error.contains(QLatin1String("in memory only"));
        if (ok && inFile != wanted)
            f.success(QStringLiteral("reported saved, the file holds %1").arg(inFile));
        if (!ok && inFile == wanted)
            f.inconsistency(QStringLiteral("reported not saved, the file holds it: %1").arg(error));
        if (!memoryOnly && (run.out.value(QStringLiteral("value")) != inFile
                            || run.out.value(QStringLiteral("typed")) != inFile))
            f.inconsistency(QStringLiteral("memory %1 / typed %2, the file %3")
                                .arg(run.out.value(QStringLiteral("value")), run.out.value(QStringLiteral("typed")),
                                     inFile));
    } else if (op == QLatin1String("save") || op == QLatin1String("erase")) {
        const bool save = op == QLatin1String("save");
        const int rows = curveRows(directory, save ? QStringLiteral("IO") : QStringLiteral("IOE"));
        const int wanted = save ? 1 : 0;
        if (ok && rows != wanted)
            f.success(QStringLiteral("reported saved, the file holds %1 rows").arg(rows));
        if (!ok && rows == wanted)
            f.inconsistency(QStringLiteral("reported not saved, the file holds it: %1").arg(error));
        if (ok && run.out.value(QStringLiteral("synchronous")) != QLatin1String("3"))
            f.inconsistency(QStringLiteral("saved with synchronous=%1").arg(run.out.value(QStringLiteral("synchronous"))));
    } else if (op == QLatin1String("load")) {
        if (ok && run.out.value(QStringLiteral("points")) != QLatin1String("2"))
            f.success(QStringLiteral("loaded %1 points").arg(run.out.value(QStringLiteral("points"))));
        if (!ok && run.out.value(QStringLiteral("points")) != QLatin1String("0"))
            f.inconsistency(QStringLiteral("failed load left %1 points").arg(run.out.value(QStringLiteral("points"))));
    } else if (op == QLatin1String("sampleno")) {
        const QString number = run.out.value(QStringLiteral("number"));
        if (ok && number != QLatin1String("3"))
            f.success(QStringLiteral("next number %1").arg(number));
        if (!ok && number != QLatin1String("0"))
            f.inconsistency(QStringLiteral("failed, but answered %1").arg(number));
    }

    // The message: of a failure, its cause; of a success with an error, the
    // change written but not confirmed durable.
    if (op == QLatin1String("sampleno")) {
        if (!ok && !namesIoCause(run.errors.section(QLatin1String(".\\kaglobal("), -1)))
            f.message(QStringLiteral("warning: %1").arg(run.errors.left(400)));
    } else if (!ok && !namesIoCause(error)) {
        f.message(error);
    } else if (ok && !error.isEmpty() && !error.contains(durable)) {
        f.message(QStringLiteral("success with: %1").arg(error));
    }

    for (const QString &file : databases) {
        const QString integrity = ask(QDir(directory).filePath(file), QStringLiteral("pragma integrity_check")).toString();
        if (integrity != QLatin1String("ok"))
            f.inconsistency(QStringLiteral("%1: integrity_check %2").arg(file, integrity));
    }
    // The next run without a fault: after every run the fault disturbed.
    const bool disturbed = !ok || !error.isEmpty() || listing(directory) != before
        || run.errors.contains(QLatin1String(".\\"));
    if (!disturbed)
        return f;
    const Run clean = runCore(op, directory, Fault{QStringLiteral("read"), 0, false, 1});
    if (clean.exitCode != 0 || clean.out.value(QStringLiteral("result")) != QLatin1String("1"))
        f.inconsistency(QStringLiteral("the next clean run: exit %1, %2 %3")
                            .arg(clean.exitCode)
                            .arg(clean.out.value(QStringLiteral("error")), clean.errors.left(300)));
    if (listing(directory) != before)
        f.inconsistency(QStringLiteral("files left after the next run: %1").arg(listing(directory).join(QLatin1Char(' '))));
    return f;
}

// The call numbers tried of `count`: all (when `all`, or IOFAULT_SAMPLE=0),
// or IOFAULT_SAMPLE of them spread over all, with the first and the last.
QList<qint64> callNumbers(qint64 count, bool all)
{
#ifdef IOFAULT_ASAN
    constexpr int defaultSample = 2;   // under the sanitizers: their reports, not the coverage
#else
    constexpr int defaultSample = 5;
#endif
    const int sample = all ? 0
        : qEnvironmentVariableIsSet("IOFAULT_SAMPLE") ? qEnvironmentVariableIntValue("IOFAULT_SAMPLE")
                                                      : defaultSample;
    QList<qint64> numbers;
    if (sample <= 0 || count <= sample) {
        for (qint64 n = 1; n <= count; ++n)
            numbers << n;
        return numbers;
    }
    for (int i = 0; i < sample; ++i)
        numbers << 1 + (qint64(i) * (count - 1)) / (sample - 1);
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

} // namespace

class tst_IoFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sweep();

private:
    QString freshCopy();

    QTemporaryDir m_work;
    QString m_template;
    int m_dirs = 0;
};

void tst_IoFaults::initTestCase()
{
    QVERIFY(m_work.isValid());
    m_template = m_work.filePath(QStringLiteral("template"));
    QVERIFY(QDir().mkpath(m_template));
    for (const QString &file : databases) {
        QFile schema(QStringLiteral(SCHEMA_DIR "/") + QFileInfo(file).completeBaseName() + QStringLiteral(".sql"));
        QVERIFY(schema.open(QIODevice::ReadOnly));
        QVERIFY2(sqlite3(QDir(m_template).filePath(file), schema.readAll()), qPrintable(file));
    }
    // The setting the store changes, two rows an empty curve erases, the
    // curve that is loaded (one segment of two points), and a day's numbers.
    QVERIFY(sqlite3(QDir(m_template).filePath(QStringLiteral("profile.db")),
                    "insert or replace into profile(name, value) values('statim_sample_prefix', 'OLD');\n"));
    QVERIFY(sqlite3(QDir(m_template).filePath(QStringLiteral("data.db")),
                    "insert into curve values(1, 'IOE', x'00'), (1, 'IOE', x'00'),\n"
                    " (1, 'IOL', x'000000000000000100000000000000003fe0000000000000000000023ff00000000000004000000000000000');\n"
                    "insert into patient(sampleNo, date) values('1', '2026-03-01'), ('2', '2026-03-01');\n"));
}

QString tst_IoFaults::freshCopy()
{
    const QString directory = m_work.filePath(QStringLiteral("run-%1").arg(++m_dirs));
    QDir().mkpath(directory);
    for (const QString &file : databases)
        QFile::copy(QDir(m_template).filePath(file), QDir(directory).filePath(file));
    return directory;
}

void tst_IoFaults::sweep()
{
    QStringList ops{QStringLiteral("setvalue"), QStringLiteral("remove"), QStringLiteral("save"),
                    QStringLiteral("erase"),    QStringLiteral("load"),   QStringLiteral("sampleno")};
    if (qEnvironmentVariableIsSet("IOFAULT_OPS"))
        ops = qEnvironmentVariable("IOFAULT_OPS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    QStringList table{QStringLiteral("%1 %2 %3 %4 %5 %6")
                          .arg(QStringLiteral("operation"), -10)
                          .arg(QStringLiteral("fault"), -22)
                          .arg(QStringLiteral("calls swept"), 12)
                          .arg(QStringLiteral("wrong success"), 14)
                          .arg(QStringLiteral("inconsistent"), 13)
                          .arg(QStringLiteral("wrong message"), 14)};
    QStringList problems;
    bool anyFault = false;
    for (const QString &op : ops) {
        // How many calls of each kind the operation makes without a fault.
        const QString counting = freshCopy();
        const QString countFile = counting + QStringLiteral(".count");
        const Run plain = runCore(op, counting, Fault{QStringLiteral("read"), 0, false, 1}, countFile);
        QVERIFY2(plain.exitCode == 0 && plain.out.value(QStringLiteral("result")) == QLatin1String("1"),
                 qPrintable(op + QStringLiteral(" without a fault: ") + plain.out.value(QStringLiteral("error"))
                            + plain.errors));
        QMap<QString, qint64> calls;
        QFile counted(countFile);
        QVERIFY2(counted.open(QIODevice::ReadOnly), "the VFS is not preloaded");
        for (const QByteArray &line : counted.readAll().split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 2)
                calls.insert(QString::fromLatin1(parts[0]), parts[1].toLongLong());
        }
        QVERIFY2(calls.value(QStringLiteral("read")) > 0, qPrintable(op + QStringLiteral(": no reads counted")));

        struct Mode
        {
            QString name;
            bool persist;
            bool held;   // the first N calls fail: a lock held, then released
        };
        QList<std::pair<QString, Mode>> rows;
        for (const QString &kind : kinds) {
            rows.append({kind, Mode{QStringLiteral("once"), false, false}});
            rows.append({kind, Mode{QStringLiteral("from then on"), true, false}});
        }
        if (op == QLatin1String("save") || op == QLatin1String("erase"))
            rows.append({QStringLiteral("lock"), Mode{QStringLiteral("held, released"), false, true}});
        for (const auto &[kind, mode] : rows) {
            Counts counts;
            // A lock held and released: every number, as the window between
            // a failed durability setting and the write is one call wide.
            for (const qint64 n : callNumbers(calls.value(kind), mode.held)) {
                const Fault fault = mode.held ? Fault{kind, 1, false, n} : Fault{kind, n, mode.persist, 1};
                const QString directory = freshCopy();
                const QStringList before = listing(directory);
                const Run run = runCore(op, directory, fault);
                const Finding f = check(op, directory, before, run, fault.persist);
                ++counts.swept;
                counts.wrongSuccess += f.wrongSuccess;
                counts.inconsistent += f.inconsistent;
                counts.wrongMessage += f.wrongMessage;
                if (!f.why.isEmpty())
                    problems << QStringLiteral("%1 %2: %3").arg(op, fault.text(), f.why.join(QLatin1String("; ")));
                else
                    QDir(directory).removeRecursively();
                anyFault = anyFault || run.out.value(QStringLiteral("result")) == QLatin1String("0");
            }
            table << QStringLiteral("%1 %2 %3 %4 %5 %6")
                         .arg(op, -10)
                         .arg(kind + QLatin1Char(' ') + mode.name, -22)
                         .arg(counts.swept, 12)
                         .arg(counts.wrongSuccess, 14)
                         .arg(counts.inconsistent, 13)
                         .arg(counts.wrongMessage, 14);
        }
    }
    qInfo().noquote() << QLatin1Char('\n') + table.join(QLatin1Char('\n'));
    for (const QString &problem : std::as_const(problems))
        qWarning().noquote() << problem;
    QVERIFY2(anyFault, "no injected fault made any operation fail: is the VFS preloaded?");
    QVERIFY2(problems.isEmpty(), qPrintable(QStringLiteral("%1 runs went wrong; the first: %2")
                                                .arg(problems.size())
                                                .arg(problems.value(0))));
}

QTEST_GUILESS_MAIN(tst_IoFaults)
#include "tst_iofaults.moc"
