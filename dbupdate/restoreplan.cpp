#include "restoreplan.h"

#include "fileops.h"
#include "stoppoint.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <cerrno>
#include <cstring>

namespace {

const char header[] = "dbupdate restore plan 1\n";
const char footer[] = "end\n";
const char *const companions[] = {"-wal", "-journal", "-shm"};

QString systemError()
{
    return fileops::errorText(errno);
}

bool present(const QString &path)
{
    return fileops::exists(path);
}

bool sameFile(const QString &a, const QString &b)
{
    return fileops::sameFile(a, b);
}

// A WAL with frames, or a rollback journal whose header still holds
// SQLite's magic: content the file beside it needs.
bool holdsContent(const QString &path, const char *suffix)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    if (std::strcmp(suffix, "-wal") == 0)
        return file.size() > 0;
    if (std::strcmp(suffix, "-journal") != 0)
        return false;
    static const char magic[] = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
    return file.read(8) == QByteArray(magic, 8);
}

QString failedTo(const char *what, const QString &path)
{
    return QStringLiteral("cannot %1 %2 (%3)").arg(QLatin1String(what), path, systemError());
}

} // namespace

QString RestorePlan::fileName()
{
    return QStringLiteral("dbupdate.restoring");
}

RestorePlan::RestorePlan(const QString &folder)
    : m_folder(folder)
{
}

QString RestorePlan::path(const QString &name) const
{
    return m_folder + QLatin1Char('/') + name;
}

bool RestorePlan::isPending() const
{
    return present(path(fileName()));
}

QString RestorePlan::read(bool *complete)
{
    m_entries.clear();
    *complete = false;
    QFile plan(path(fileName()));
    if (!plan.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1 (%2)").arg(plan.fileName(), plan.errorString());
    const QByteArray text = plan.readAll();
    if (!text.startsWith(header)) {
        // Stopped while the header was written: nothing changed yet. Any
        // other text is no plan of this program's.
        if (QByteArray(header).startsWith(text))
            return QString();
        return QStringLiteral("%1 is no restore plan of this dbupdate: look at it, move it away, and run "
                              "dbupdate again").arg(plan.fileName());
    }
    const QList<QByteArray> lines = text.mid(int(sizeof header) - 1).split('\n');
    for (const QByteArray &line : lines) {
        if (line + '\n' == footer) {
            *complete = true;
            break;
        }
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 4)
            break;   // the last line, cut off
        m_entries << Entry{QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(0))),
                           QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(1))),
                           QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(2))),
                           QString::fromUtf8(QByteArray::fromPercentEncoding(fields.at(3)))};
    }
    return QString();
}

QString RestorePlan::write(const QList<Entry> &entries)
{
    m_entries = entries;
    QByteArray text = header;
    for (const Entry &e : entries) {
        text += e.file.toUtf8().toPercentEncoding() + '\t' + e.staged.toUtf8().toPercentEncoding() + '\t'
            + e.replaced.toUtf8().toPercentEncoding() + '\t' + e.copy.toUtf8().toPercentEncoding() + '\n';
    }
    text += footer;
    const QString name = path(fileName());
    const int fd = fileops::createNew(name, true);
    if (fd < 0)
        return failedTo("create", name);
    stoppoint::reached();
    qsizetype done = 0;
    while (done < text.size()) {
        const qint64 put = fileops::write(fd, text.constData() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            break;
        done += put;
    }
    QString problem = done < text.size() ? failedTo("write", name) : QString();
    stoppoint::reached();
    if (problem.isEmpty() && !fileops::syncDescriptor(fd))
        problem = failedTo("sync", name);
    stoppoint::reached();
    if (!fileops::close(fd) && problem.isEmpty())
        problem = failedTo("write", name);
    if (problem.isEmpty() && !syncFolder())
        problem = failedTo("sync the folder", m_folder);
    stoppoint::reached();
    if (!problem.isEmpty())
        fileops::remove(name);
    return problem;
}

QString RestorePlan::remove()
{
    const QString name = path(fileName());
    if (!syncFolder())
        return failedTo("sync the folder", m_folder);
    stoppoint::reached();
    if (!fileops::remove(name) && errno != ENOENT)
        return failedTo("remove", name);
    stoppoint::reached();
    if (!syncFolder())
        return failedTo("sync the folder", m_folder);
    stoppoint::reached();
    return QString();
}

RestorePlan::State RestorePlan::state(const Entry &entry) const
{
    if (present(path(entry.staged)))
        return State::Staged;
    const QString file = path(entry.file);
    if (!present(file))
        return State::Lost;
    if (entry.replaced.isEmpty())
        return State::Switched;
    // Before the switch the replaced name is a second link of the file (or
    // not there yet); after it, the file is the copy.
    const QString replaced = path(entry.replaced);
    return present(replaced) && !sameFile(file, replaced) ? State::Switched : State::Lost;
}

QString RestorePlan::switchFile(const Entry &entry, QStringList *removed, QStringList *keptAside) const
{
    const QString file = path(entry.file);
    const QString replaced = entry.replaced.isEmpty() ? QString() : path(entry.replaced);
    // The current file is kept under the replaced name, and stays under
    // its own until the copy takes it.
    if (!replaced.isEmpty() && present(file) && !present(replaced)) {
        if (!fileops::hardLink(file, replaced))
            return failedTo("keep the file by a link as", replaced);
        stoppoint::reached();
    } else if (!replaced.isEmpty() && present(file) && !sameFile(file, replaced)) {
        // Another file took the name since the restore stopped: it would
        // be lost.
        return QStringLiteral("%1 is no longer the file the restore kept as %2: move one of them away, and run "
                              "dbupdate --restore again").arg(file, replaced);
    }
    // What is left beside the file belongs to the file it replaces: a WAL
    // or journal that still holds content goes with it (SQLite finds them
    // by its new name); the others are stale and removed, so that SQLite
    // does not apply them to the copy.
    for (const char *suffix : companions) {
        const QString companion = file + QLatin1String(suffix);
        if (!present(companion))
            continue;
        if (!replaced.isEmpty() && holdsContent(companion, suffix)) {
            const QString aside = replaced + QLatin1String(suffix);
            if (!present(aside)) {
                if (!fileops::hardLink(companion, aside))
                    return failedTo("keep by a link", companion);
                stoppoint::reached();
            }
            keptAside->append(entry.replaced + QLatin1String(suffix));
        } else {
            removed->append(entry.file + QLatin1String(suffix));
        }
        if (!fileops::remove(companion))
            return failedTo("remove the stale", companion);
        stoppoint::reached();
    }
    if (!fileops::rename(path(entry.staged), file))
        return QStringLiteral("cannot rename %1 to %2 (%3)").arg(path(entry.staged), file, systemError());
    stoppoint::reached();
    return QString();
}

QString RestorePlan::undo(const Entry &entry) const
{
    const QString file = path(entry.file);
    const QString replaced = entry.replaced.isEmpty() ? QString() : path(entry.replaced);
    const State now = state(entry);
    if (now == State::Switched) {
        if (replaced.isEmpty()) {
            // There was no file before the restore.
            if (!fileops::remove(file))
                return failedTo("remove", file);
        } else if (!fileops::rename(replaced, file)) {
            return QStringLiteral("cannot rename %1 to %2 (%3)").arg(replaced, file, systemError());
        }
        stoppoint::reached();
    } else if (!replaced.isEmpty() && present(replaced) && sameFile(file, replaced)) {
        // Not switched: the replaced name is only a second link.
        if (!fileops::remove(replaced))
            return failedTo("remove", replaced);
        stoppoint::reached();
    }
    if (!replaced.isEmpty()) {
        // A WAL or journal kept with the replaced file goes back beside it.
        for (const char *suffix : companions) {
            const QString aside = replaced + QLatin1String(suffix);
            const QString companion = file + QLatin1String(suffix);
            if (!present(aside))
                continue;
            if (present(companion)) {
                if (!fileops::remove(companion))
                    return failedTo("remove", companion);
                stoppoint::reached();
            }
            if (!fileops::rename(aside, companion))
                return QStringLiteral("cannot rename %1 to %2 (%3)").arg(aside, companion, systemError());
            stoppoint::reached();
        }
    }
    if (present(path(entry.staged))) {
        if (!fileops::remove(path(entry.staged)))
            return failedTo("remove", path(entry.staged));
        stoppoint::reached();
    }
    return QString();
}

bool RestorePlan::syncFolder() const
{
    return fileops::syncFolder(m_folder);
}
