#ifndef DBUPDATERUN_H
#define DBUPDATERUN_H

// Running the built dbupdate program as service staff would, and looking at
// the files it leaves, through the sqlite3 shell.

#include "asnobody.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtTest/QTest>

#include <csignal>
#ifdef Q_OS_WIN
#include <qt_windows.h>
#ifndef SIGHUP
#define SIGHUP 1   // no such signal on Windows: a closed console window stands for it
#endif
#else
#include <sys/types.h>
#endif

namespace dbupdaterun {

struct Result
{
    int exitCode = -1;
    QString warnings;   // everything written to standard error
    QString output;     // the report on standard output
    qint64 milliseconds = 0;
};

// Waits for a started dbupdate and collects what it wrote.
inline Result finish(QProcess &process, const QElapsedTimer &timer)
{
    Result result;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.milliseconds = timer.elapsed();
    result.exitCode = process.exitCode();
    result.warnings = QString::fromUtf8(process.readAllStandardError());
    result.output = QString::fromUtf8(process.readAllStandardOutput());
#ifdef Q_OS_WIN
    // Text written to a Windows program's standard output and error ends
    // its lines with CR LF.
    result.warnings.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    result.output.replace(QLatin1String("\r\n"), QLatin1String("\n"));
#endif
    return result;
}

// Runs dbupdate in directory. A wrapper runs it through another program
// (wrapper[0] with wrapper[1...] before dbupdate's path and arguments), for
// example a shell that lowers a limit first.
inline Result run(const QString &directory, const QStringList &arguments = {},
                  const QStringList &wrapper = {})
{
    QProcess process;
    process.setWorkingDirectory(directory);
    QElapsedTimer timer;
    timer.start();
    if (wrapper.isEmpty())
        process.start(QStringLiteral(DBUPDATE_PATH), arguments);
    else
        process.start(wrapper.first(), wrapper.mid(1) + QStringList{QStringLiteral(DBUPDATE_PATH)} + arguments);
    return finish(process, timer);
}

// Runs dbupdate in directory with variables (NAME=value) added to its
// environment: the test hooks DBUPDATE_TEST_KILL_AT and
// DBUPDATE_TEST_SIGTERM_AT.
inline Result runWith(const QStringList &variables, const QString &directory, const QStringList &arguments = {})
{
    QProcess process;
    process.setWorkingDirectory(directory);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &variable : variables)
        environment.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral(DBUPDATE_PATH), arguments);
    return finish(process, timer);
}

// Starts dbupdate in directory so that interrupt() can reach it: on Windows
// in a process group of its own, the unit a console control event is sent
// to.
inline void startInterruptible(QProcess &process, const QString &directory, const QStringList &arguments)
{
    process.setWorkingDirectory(directory);
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *create) {
        create->flags |= CREATE_NEW_PROCESS_GROUP;
    });
#endif
    process.start(QStringLiteral(DBUPDATE_PATH), arguments);
}

// Why signal cannot be sent to another program here (for QSKIP); empty
// when it can. Windows sends another program only Ctrl+C and Ctrl+Break
// (which stand for SIGINT); a closed window, logoff and shutdown (SIGHUP,
// SIGTERM) reach only the program's own console.
inline QString cannotSend(int signal)
{
#ifdef Q_OS_WIN
    if (signal != SIGINT)
        return QStringLiteral("Windows cannot send another program the console events that stand for SIGHUP and "
                              "SIGTERM; DBUPDATE_TEST_SIGTERM_AT raises SIGTERM inside it instead");
    if (!::GetConsoleWindow())
        return QStringLiteral("no console to send Ctrl+Break through (wine run without a terminal has none)");
#else
    Q_UNUSED(signal);
#endif
    return QString();
}

// Sends signal to the process this test started with startInterruptible()
// (on Windows, Ctrl+Break to its process group). Returns why it could not
// be sent, empty when it was: Windows sends the event only through a
// console this test shares with the process (wine, run without a
// terminal, has none to send it through); the process is then ended.
inline QString interrupt(QProcess &process, int signal)
{
#ifdef Q_OS_WIN
    Q_UNUSED(signal);
    if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, DWORD(process.processId())))
        return QString();
    const QString cause = QStringLiteral("Ctrl+Break cannot be sent to dbupdate (GenerateConsoleCtrlEvent fails with "
                                         "error %1: no console shared with it)").arg(::GetLastError());
    process.kill();
    process.waitForFinished();
    return cause;
#else
    ::kill(pid_t(process.processId()), signal);
    return QString();
#endif
}

// Runs dbupdate in directory as the user nobody, from the copy nobody made
// of it (AsNobody(DBUPDATE_PATH)).
inline Result runAsNobody(const AsNobody &nobody, const QString &directory, const QStringList &arguments = {})
{
    QProcess process;
    process.setWorkingDirectory(directory);
    QElapsedTimer timer;
    timer.start();
    nobody.start(process, arguments);
    return finish(process, timer);
}

// The SHA-256 of a file's bytes: what "byte-identical" compares.
inline QByteArray sha256(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result().toHex();
}

// Runs the sqlite3 shell on a file with the given input; returns its output.
inline QString sqlite3(const QString &file, const QByteArray &input)
{
    QProcess process;
    process.start(QStringLiteral(SQLITE3_PATH), {file});
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(120000);
    const QByteArray errors = process.readAllStandardError();
    if (!errors.isEmpty())
        qWarning("sqlite3 %s: %s", qPrintable(file), errors.constData());
    QString output = QString::fromUtf8(process.readAllStandardOutput());
#ifdef Q_OS_WIN
    output.replace(QLatin1String("\r\n"), QLatin1String("\n"));
#endif
    return output;
}

// Creates a database file from one of the example SQL files.
inline void loadExample(const QString &file, const QString &example)
{
    QFile sql(QStringLiteral(EXAMPLES_DIR "/") + example);
    QVERIFY(sql.open(QIODevice::ReadOnly));
    sqlite3(file, sql.readAll());
}

// The example old installation (examples/*.sql) in a directory: a version-0
// profile.db and data.db, and a qc.db.
inline void loadInstallation(const QString &directory)
{
    loadExample(directory + QStringLiteral("/profile.db"), QStringLiteral("profile-v0.sql"));
    loadExample(directory + QStringLiteral("/data.db"), QStringLiteral("data-v0.sql"));
    loadExample(directory + QStringLiteral("/qc.db"), QStringLiteral("qc.sql"));
}

// The whole content of a file as SQL text: what "exactly as before" compares.
inline QString dump(const QString &file)
{
    return sqlite3(file, ".dump\n");
}

} // namespace dbupdaterun

#endif // DBUPDATERUN_H
