#ifndef ASNOBODY_H
#define ASNOBODY_H

// Running a program of this build as the unprivileged user nobody, for the
// tests of permission faults (root ignores file modes). The build may lie in
// a folder nobody cannot enter (root's home is 0700, so is a folder made by
// mktemp -d), so the program, and libCore when it needs it, are copied into
// a folder of their own that nobody can reach, and run from there.

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <memory>
#ifndef Q_OS_WIN
#include <sys/statvfs.h>
#include <unistd.h>
#endif

class AsNobody
{
public:
    // Copies program, and the libraries (full paths) it loads from the build,
    // into a new folder that nobody can reach and run. Check unavailable()
    // before use.
    explicit AsNobody(const QString &program, const QStringList &libraries = {})
    {
#ifdef Q_OS_WIN
        // Windows has no nobody nor setpriv, and Windows honours a file's
        // read-only attribute for every account.
        Q_UNUSED(program);
        Q_UNUSED(libraries);
        m_unavailable = QStringLiteral("runs a program as the user nobody, which Windows does not have");
#else
        if (::geteuid() != 0) {
            m_unavailable = QStringLiteral("needs root to run a program as the user nobody");
            return;
        }
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
            m_unavailable = QStringLiteral("needs setpriv (util-linux) to run a program as the user nobody");
            return;
        }
        QStringList tried;
        for (const QString &base : candidateFolders()) {
            tried << base;
            if (prepare(base, program, libraries))
                return;
        }
        m_unavailable = QStringLiteral("no folder found that the user nobody can enter and run %1 from (tried %2)")
                            .arg(QFileInfo(program).fileName(), tried.join(QLatin1String(", ")));
#endif
    }

    // Why the copies could not be made (for QSKIP); empty when they are ready.
    QString unavailable() const { return m_unavailable; }

    // The folder of the copies, which nobody can enter and list.
    QString folder() const { return m_dir ? m_dir->path() : QString(); }

    // setpriv with its arguments, the copy of the program and arguments: a
    // command line that runs the copy as nobody (group nogroup, no other
    // groups).
    QStringList command(const QStringList &arguments = {}) const
    {
        return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"),
                           QStringLiteral("--regid=nogroup"), QStringLiteral("--clear-groups"), m_program}
            + arguments;
    }

    // Starts the command in process, with the copied libraries found first.
    void start(QProcess &process, const QStringList &arguments = {}) const
    {
        QProcessEnvironment environment = process.processEnvironment();
        if (environment.isEmpty())
            environment = QProcessEnvironment::systemEnvironment();
        const QString path = environment.value(QStringLiteral("LD_LIBRARY_PATH"));
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                           path.isEmpty() ? folder() : folder() + QLatin1Char(':') + path);
        process.setProcessEnvironment(environment);
        QStringList line = command(arguments);
        process.start(line.takeFirst(), line);
    }

private:
    static QStringList candidateFolders()
    {
        QStringList folders{QDir::tempPath(), QStringLiteral("/tmp"), QStringLiteral("/var/tmp"),
                            QStringLiteral("/dev/shm")};
        folders.removeDuplicates();
        return folders;
    }

#ifndef Q_OS_WIN
    bool prepare(const QString &base, const QString &program, const QStringList &libraries)
    {
        struct statvfs mount;
        if (::statvfs(QFile::encodeName(base).constData(), &mount) != 0 || (mount.f_flag & ST_NOEXEC))
            return false;
        auto dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/asnobody-XXXXXX"));
        if (!dir->isValid())
            return false;
        const QFileDevice::Permissions everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
            | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        if (!QFile::setPermissions(dir->path(), everyone))
            return false;
        // A library under the name the program asks the loader for (its
        // soname, libCore.so.1), taken from the real file.
        for (const QString &file : QStringList{program} + libraries) {
            const QFileInfo info(file);
            const QString copy = dir->filePath(info.fileName());
            if (!QFile::copy(info.canonicalFilePath(), copy) || !QFile::setPermissions(copy, everyone))
                return false;
        }
        m_program = dir->filePath(QFileInfo(program).fileName());
        // Every folder above must let nobody through: ask nobody.
        QProcess probe;
        probe.start(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                     QStringLiteral("--clear-groups"), QStringLiteral("test"), QStringLiteral("-x"), m_program});
        if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
            m_program.clear();
            return false;
        }
        m_dir = std::move(dir);
        return true;
    }
#endif

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
    QString m_unavailable;
};

#endif // ASNOBODY_H
