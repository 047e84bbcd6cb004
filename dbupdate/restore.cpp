/*
 * Puts copies made by --backup back in place of the installation's files, as one RestoreRun that
 * goes through its phases in a fixed order. It first reads the named copies, then finishes or
 * undoes a restore a previous run left behind in its RestorePlan, removes copies such a run
 * staged, and checks every copy and the folder. After that it answers a dry run, stages each copy
 * beside its file under a hidden name, folds WAL content into the current files, and finally
 * writes the plan and switches the files. Nothing of the installation changes before the plan is
 * written. An interruption or failure before then removes the staged copies. After the plan is
 * written, a failure undoes the entries last first, and a plan that cannot be undone is left for a
 * later run to finish. Each phase returns proceed or the exit code: 2 for usage errors, 1 for a
 * refusal or failure, and interruption::exitCode() after a signal.
 */
#include "restore.h"

#include "fileaccess.h"
#include "filekinds.h"
#include "fileops.h"
#include "hotjournal.h"
#include "interruption.h"
#include "remedies.h"
#include "restorechecks.h"
#include "restoreplan.h"
#include "stoppoint.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

// One copy to put back and what became of the file it replaces.
struct Restore
{
    QString copy;            // absolute path of the copy
    QString file;            // "profile.db", "data.db" or "qc.db"
    QString filePath;        // absolute path of the file it replaces
    // Set in checkCopies. It decides whether a replaced name is chosen, whether the file is
    // checked for use and folded, and whose owner and mode are kept.
    bool fileExists = false;
    FileAccess reference;    // owner, group and mode the restored file gets
    QString referenceName;   // the file they are taken from
    // The copy's size in bytes; checkFolder sums these to ask the disk for room.
    qint64 size = 0;
    // Filled by restorechecks::checkDatabase(); kindProblem refuses a copy newer than the file
    // kind's newestVersion.
    int copyVersion = 0;
    int fileVersion = -1;    // -1: not read
    bool hotJournal = false; // the file has a journal left by a writer that stopped
    // A bare name inside m_folder, not a path. It is empty until copyFile succeeds and is cleared
    // again by removeStaged().
    QString staged;          // the copy beside the file, before it takes the name
    // Also a bare name in m_folder. It stays empty when there was no file to replace.
    QString replaced;        // where the current file is kept
    QStringList removed;     // stale companions removed
    QStringList keptAside;   // companions still holding content, kept with the replaced file
};

QString systemError(int error)
{
    return fileops::errorText(error);
}

// A name beside the file that no file has yet: <stem><suffix>, or with -2, -3...
QString freeName(const QString &stem, const QString &suffix)
{
    // Tries stem+suffix, then stem-2+suffix, and so on: if .data.db.S.restoring is taken, the next
    // try is .data.db.S-2.restoring. The isSymLink() test also counts a broken link as taken,
    // since exists() does not see one.
    QString name = stem + suffix;
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = stem + QStringLiteral("-%1").arg(n) + suffix;
    return name;
}

// Copies the bytes of from to a new file to, with the owner, group and mode
// of reference, synced. Returns the problem and what to do; empty on success.
QString copyFile(const QString &from, const QString &to, const FileAccess &reference)
{
    const int in = fileops::openForReading(from);
    if (in < 0)
        return QStringLiteral("cannot read %1 (%2): give this user read permission to it").arg(from, systemError(errno));
    const int out = fileops::createNew(to);
    if (out < 0) {
        // errno is saved before closing the input, because close() may change it.
        const int error = errno;
        fileops::close(in);
        return QStringLiteral("cannot create %1 (%2): %3")
            .arg(to, systemError(error), remedies::restoreWrite(error, QFileInfo(to).absolutePath()));
    }
    QString problem;
    // The copy goes in 1 MiB chunks.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        // Checked before each chunk, so a signal stops a long copy within one chunk.
        if (interruption::requested()) {
            problem = QStringLiteral("interrupted");
            break;
        }
        const qint64 got = fileops::read(in, buffer.data(), buffer.size());
        // A read cut short by a signal is retried; interruption::requested() above decides whether
        // the copy stops.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            problem = QStringLiteral("reading %1 failed (%2): copy the backup to a sound disk and restore from "
                                     "there").arg(from, systemError(errno));
            break;
        }
        if (got == 0)
            break;
        // write() may take only part of the chunk, so the loop writes until all `got` bytes are
        // out or a write fails.
        for (qint64 done = 0; done < got && problem.isEmpty();) {
            const qint64 put = fileops::write(out, buffer.constData() + done, got - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                const int error = errno;
                problem = QStringLiteral("writing %1 failed (%2): %3")
                              .arg(to, systemError(error),
                                   remedies::restoreWrite(error, QFileInfo(to).absolutePath()));
            } else {
                done += put;
            }
        }
        if (!problem.isEmpty())
            break;
    }
    QString failure;
    // Owner, then mode, then sync: each step runs only when every earlier one succeeded, so the
    // first problem is the one reported.
    if (problem.isEmpty() && !(failure = reference.giveOwner(out, to)).isEmpty())
        problem = QStringLiteral("cannot give %1 the owner %2 (%3): run dbupdate --restore as root or as %4")
                      .arg(to, reference.ownerAndGroup(), failure, reference.ownerName());
    if (problem.isEmpty() && !(failure = reference.giveMode(out, to)).isEmpty())
        problem = QStringLiteral("cannot set the mode of %1 (%2): run dbupdate --restore as the owner of the "
                                 "installation's files").arg(to, failure);
    if (problem.isEmpty() && !fileops::syncDescriptor(out)) {
        const int error = errno;
        problem = QStringLiteral("writing %1 failed (%2): %3")
                      .arg(to, systemError(error), remedies::restoreWrite(error, QFileInfo(to).absolutePath()));
    }
    fileops::close(in);
    // Both descriptors are closed on every path. A failed close counts only when nothing failed
    // before it.
    if (!fileops::close(out) && problem.isEmpty()) {
        const int error = errno;
        problem = QStringLiteral("writing %1 failed (%2): %3")
                      .arg(to, systemError(error), remedies::restoreWrite(error, QFileInfo(to).absolutePath()));
    }
    // On any failure the partial target is removed, so no incomplete copy is left under the new
    // name.
    if (!problem.isEmpty())
        QFile::remove(to);
    return problem;
}

void refuse(const QString &file, const QString &cause)
{
    std::fprintf(stderr, "dbupdate: %s: not restored, and nothing was changed: %s.\n", qUtf8Printable(file),
                 qUtf8Printable(cause));
}

int usageError(const QString &text)
{
    // Exit code 2 marks a wrong command line, apart from 1 for a refusal.
    std::fprintf(stderr, "dbupdate: %s\nUsage: dbupdate [-C DIR] [--check] --restore FILE.<stamp>.bak...\n",
                 qUtf8Printable(text));
    return 2;
}

// Why a sound database is still no copy of the file it is to replace: its
// tables are of another kind of file, or its version is one this dbupdate
// does not know. The checks the upgrade makes of the files themselves.
QString kindProblem(const Restore &r, const QStringList &tables)
{
    const FileKind *kind = filekinds::find(r.file);
    // A copy that has a table required by another kind of file belongs to that file and is
    // refused, even if its own required table is also there.
    for (const FileKind *other = filekinds::begin(); other != filekinds::end(); ++other) {
        if (other == kind || !other->requiredTable
            || !tables.contains(QLatin1String(other->requiredTable), Qt::CaseInsensitive))
            continue;
        return QStringLiteral("the copy %1 is a copy of %2 (it has the %3 table), not of %4: name a copy of %4, "
                              "such as %4.<stamp>.bak")
            .arg(r.copy, QLatin1String(other->fileName), QLatin1String(other->requiredTable), r.file);
    }
    // The kind's own required table must be present, compared without regard to case.
    if (kind->requiredTable && !tables.contains(QLatin1String(kind->requiredTable), Qt::CaseInsensitive)) {
        return QStringLiteral("the copy %1 has no %2 table, so it is no copy of %3: name a copy of %3, such as "
                              "%3.<stamp>.bak").arg(r.copy, QLatin1String(kind->requiredTable), r.file);
    }
    // Applies only when the kind fixes no table and the current file exists. If the current file
    // lists no tables at all, the copy is not refused here.
    if (!kind->requiredTable && r.fileExists) {
        // No table is fixed for this file: the copy shares tables with it.
        const QStringList current = restorechecks::tablesOf(r.filePath);
        const bool shared = std::any_of(current.cbegin(), current.cend(), [&tables](const QString &table) {
            return tables.contains(table, Qt::CaseInsensitive);
        });
        if (!current.isEmpty() && !shared)
            return QStringLiteral("the copy %1 has none of the tables of %2 (%3), so it is no copy of %2: name a "
                                  "copy of %2, such as %2.<stamp>.bak")
                .arg(r.copy, r.file, current.join(QLatin1String(", ")));
    }
    // Only a newer version is refused; an older copy passes, since the upgrade can bring it
    // forward.
    if (r.copyVersion > kind->newestVersion) {
        return QStringLiteral("the copy %1 is at version %2, newer than version %3, the newest this dbupdate "
                              "knows: it was made by newer workstation software, which this dbupdate cannot "
                              "upgrade; restore it with the dbupdate that came with that software")
            .arg(r.copy).arg(r.copyVersion).arg(kind->newestVersion);
    }
    return QString();
}

// -1 never collides with an exit code the phases return (0, 1, 2 or a signal's code).
constexpr int proceed = -1;   // a phase's result: go on with the next

// One run of --restore, as a sequence of phases; each returns the exit
// code, or proceed.
class RestoreRun
{
public:
    // The folder is fixed as the current directory at construction; every file name below is
    // joined to it with path().
    RestoreRun(const QString &stamp, bool dryRun, bool quiet)
        : m_folder(QDir::current().absolutePath()), m_stamp(stamp), m_dryRun(dryRun), m_quiet(quiet)
    {
    }

    int run(const QStringList &copies)
    {
        // Tidying runs before anything else, so a restore that was left unfinished is finished or
        // undone even when the copies are refused later. Reading the copies first puts usage
        // errors before any change.
        int code = proceed;
        if (!copies.isEmpty())
            code = readCopies(copies);
        if (code == proceed)
            code = resumeStoppedRestore();
        if (code == proceed)
            code = removeLeftovers();
        if (code != proceed)
            return code;
        // With no copies named, a run that only tidied up exits 0. For example, a bare --restore
        // after a restore stopped part-way finishes that restore and succeeds.
        if (copies.isEmpty()) {
            if (m_tidied)
                return 0;
            return usageError(QStringLiteral("--restore needs the copies to put back, such as "
                                             "profile.db.20260101-120000.bak"));
        }
        // On a dry run, sayWhatWouldBeDone returns 0, so the phases that change files never run.
        for (const auto phase : {&RestoreRun::checkCopies, &RestoreRun::checkFolder,
                                 &RestoreRun::sayWhatWouldBeDone, &RestoreRun::stageCopies,
                                 &RestoreRun::foldCurrentFiles, &RestoreRun::switchFiles}) {
            code = (this->*phase)();
            if (code != proceed)
                return code;
        }
        sayWhatWasDone();
        return 0;
    }

private:
    QString path(const QString &name) const { return m_folder + QLatin1Char('/') + name; }

    void say(const QString &line) const
    {
        if (!m_quiet)
            std::printf("%s\n", qUtf8Printable(line));
    }

    // The copies named on the command line: one for each file at most.
    int readCopies(const QStringList &copies)
    {
        // Only the file name decides the kind, not the folder the copy is in: data.db.x.bak goes
        // to data.db. If several kind names match as prefixes, the last one in filekinds order
        // wins.
        for (const QString &copy : copies) {
            Restore r;
            r.copy = QFileInfo(copy).absoluteFilePath();
            const QString name = QFileInfo(copy).fileName();
            for (const FileKind *kind = filekinds::begin(); kind != filekinds::end(); ++kind) {
                if (name.startsWith(QLatin1String(kind->fileName) + QLatin1Char('.')))
                    r.file = QLatin1String(kind->fileName);
            }
            if (r.file.isEmpty())
                return usageError(QStringLiteral("%1: the name of a copy to restore begins with the name of the "
                                                 "file it replaces (profile.db., data.db. or qc.db.); give the "
                                                 "copy under the name dbupdate --backup gave it").arg(copy));
            r.filePath = path(r.file);
            // A second copy for the same file is a usage error, before anything is checked.
            for (const Restore &other : std::as_const(m_restores)) {
                if (other.file == r.file)
                    return usageError(QStringLiteral("%1 and %2 would both replace %3: name one copy per file")
                                          .arg(other.copy, r.copy, r.file));
            }
            m_restores << r;
        }
        return proceed;
    }

    // A restore stopped before it finished (a power cut, SIGKILL) left its
    // plan: it is finished, or undone when a staged copy is gone, before
    // anything else; a dry run says which.
    int resumeStoppedRestore()
    {
        RestorePlan plan(m_folder);
        if (!plan.isPending())
            return proceed;
        const QString planPath = path(RestorePlan::fileName());
        bool complete = false;
        // complete tells whether the plan was fully written; an unreadable plan stops the run, and
        // nothing is touched.
        const QString problem = plan.read(&complete);
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "dbupdate: %s; nothing was changed.\n", qUtf8Printable(problem));
            return 1;
        }
        // Set on a dry run too, so a dry run with no copies named still exits 0.
        m_tidied = true;
        if (!complete) {
            // Stopped while the plan was written: no file had changed. Its
            // staged copies go with the other leftovers.
            if (!m_dryRun) {
                const QString removal = plan.remove();
                if (!removal.isEmpty()) {
                    std::fprintf(stderr, "dbupdate: %s: check the folder, and run dbupdate --restore again.\n",
                                 qUtf8Printable(removal));
                    return 1;
                }
            }
            say(QStringLiteral("%1 %2, the unfinished plan of a restore that was stopped before it changed any "
                               "file").arg(m_dryRun ? QStringLiteral("would remove") : QStringLiteral("removed"),
                                           RestorePlan::fileName()));
            return proceed;
        }
        // If any entry's staged copy is Lost, the whole plan is undone, not just that entry.
        bool lost = false;
        for (const RestorePlan::Entry &e : plan.entries())
            lost = lost || plan.state(e) == RestorePlan::State::Lost;
        // The files that change must be free, as for any restore.
        for (const RestorePlan::Entry &e : plan.entries()) {
            // When undoing, every existing file must be free. When finishing, only the entries
            // still Staged. The second inUse argument is true only outside a dry run, so a dry run
            // never folds anything.
            if ((!lost && plan.state(e) != RestorePlan::State::Staged) || !QFileInfo::exists(path(e.file)))
                continue;
            int version = -1;
            const QString use = restorechecks::inUse(path(e.file), !m_dryRun, &version);
            if (!use.isEmpty()) {
                std::fprintf(stderr, "dbupdate: %s: a restore was stopped before it finished (%s names its files), "
                                     "and it cannot be %s now: %s.\n", qUtf8Printable(e.file),
                             qUtf8Printable(planPath), lost ? "undone" : "finished", qUtf8Printable(use));
                return 1;
            }
        }
        QStringList lines;
        for (const RestorePlan::Entry &e : plan.entries()) {
            const RestorePlan::State state = plan.state(e);
            QStringList removed, keptAside;
            QString failure;
            // Entries already Switched need no action. On a dry run nothing runs, but the lines
            // are still gathered.
            if (!m_dryRun)
                failure = lost ? plan.undo(e) : state == RestorePlan::State::Staged
                        ? plan.switchFile(e, &removed, &keptAside) : QString();
            if (!failure.isEmpty()) {
                std::fprintf(stderr, "dbupdate: %s: a restore was stopped before it finished, and %s it failed: "
                                     "%s; %s is kept: mend the cause, and run dbupdate --restore again.\n",
                             qUtf8Printable(e.file), lost ? "undoing" : "finishing", qUtf8Printable(failure),
                             qUtf8Printable(planPath));
                return 1;
            }
            if (lost) {
                lines << QStringLiteral("%1: a restore of it was stopped before it finished, and %2 undone (the "
                                        "copy staged as %3 is gone): %1 %4 it was before")
                             .arg(e.file, m_dryRun ? QStringLiteral("would be") : QStringLiteral("is"), e.staged,
                                  m_dryRun ? QStringLiteral("would be the file") : QStringLiteral("is the file"));
                continue;
            }
            lines << QStringLiteral("%1: a restore of it was stopped before it finished; %2 from %3")
                         .arg(e.file,
                              state == RestorePlan::State::Switched
                                  ? QStringLiteral("it was already restored")
                                  : m_dryRun ? QStringLiteral("it would now be restored")
                                             : QStringLiteral("it is now restored"),
                              e.copy);
            if (!e.replaced.isEmpty())
                lines << QStringLiteral("  the file it replaced is kept as %1; to undo: dbupdate --restore %1")
                             .arg(e.replaced);
            if (!removed.isEmpty())
                lines << QStringLiteral("  removed the stale %1").arg(removed.join(QLatin1String(", ")));
            for (const QString &aside : std::as_const(keptAside))
                lines << QStringLiteral("  kept %1 with the replaced file").arg(aside);
        }
        // The plan is removed only after every entry succeeded; if that fails, the next run finds
        // the plan and finishes it.
        if (!m_dryRun) {
            const QString removal = plan.remove();
            if (!removal.isEmpty()) {
                std::fprintf(stderr, "dbupdate: %s: the files are done; check the folder, and run dbupdate "
                                     "--restore again.\n", qUtf8Printable(removal));
                return 1;
            }
        }
        // The lines are printed only once the plan is gone, so the output describes a finished
        // state.
        for (const QString &line : std::as_const(lines))
            say(line);
        return proceed;
    }

    // Copies staged by a restore that was stopped before it changed their
    // file: named and removed.
    int removeLeftovers()
    {
        // The patterns match the names stageCopies gives, the -2, -3 forms included, for example
        // .data.db.<stamp>-2.restoring.
        QStringList patterns;
        for (const FileKind *kind = filekinds::begin(); kind != filekinds::end(); ++kind)
            patterns << QStringLiteral(".%1.*.restoring").arg(QLatin1String(kind->fileName));
        // QDir::Hidden is needed because the staged names begin with a dot.
        const QStringList leftovers = QDir(m_folder).entryList(patterns, QDir::Files | QDir::Hidden | QDir::System,
                                                               QDir::Name);
        for (const QString &name : leftovers) {
            // On a dry run the leftovers are only named.
            if (!m_dryRun && !QFile::remove(path(name))) {
                std::fprintf(stderr, "dbupdate: cannot remove %s, a copy left by a restore that was stopped before "
                                     "it changed its file (%s): remove it, and run dbupdate --restore again.\n",
                             qUtf8Printable(path(name)), qUtf8Printable(systemError(errno)));
                return 1;
            }
            say(QStringLiteral("%1 %2, a copy left by a restore that was stopped before it changed its file")
                    .arg(m_dryRun ? QStringLiteral("would remove") : QStringLiteral("removed"), name));
            m_tidied = true;
        }
        return proceed;
    }

    // Everything is checked before anything changes.
    int checkCopies()
    {
        for (Restore &r : m_restores) {
            if (interruption::requested())
                return interrupted();
            const QFileInfo copy(r.copy);
            if (!copy.exists()) {
                refuse(r.file, QStringLiteral("the copy %1 does not exist: check its name (ls %2)")
                                   .arg(r.copy, copy.absolutePath()));
                return 1;
            }
            if (!copy.isFile() || !copy.isReadable()) {
                refuse(r.file, QStringLiteral("the copy %1 is no file this user can read: give this user read "
                                              "permission to it, or run dbupdate --restore as its owner").arg(r.copy));
                return 1;
            }
            // A journal or a non-empty WAL beside the copy means the copy alone may not be the
            // whole database.
            if (hotjournal::isPresent(r.copy) || QFileInfo(r.copy + QLatin1String("-wal")).size() > 0) {
                refuse(r.file, QStringLiteral("the copy %1 has a journal or WAL file of its own beside it: it was "
                                              "not finished or was changed after it was made; restore from another "
                                              "copy").arg(r.copy));
                return 1;
            }
            QStringList tables;
            QString detail;
            // Fills copyVersion and the copy's table names, which kindProblem uses below.
            const QString problem = restorechecks::checkDatabase(r.copy, &r.copyVersion, &tables, &detail);
            if (interruption::requested())
                return interrupted();
            if (!problem.isEmpty()) {
                refuse(r.file, QStringLiteral("the copy %1 is no sound database of the workstation: %2; restore "
                                              "from another copy").arg(r.copy, problem));
                if (!detail.isEmpty())
                    std::fprintf(stderr, "dbupdate: %s: SQLite's check found: %s\n", qUtf8Printable(r.copy),
                                 qUtf8Printable(detail));
                return 1;
            }
            // Comparing canonical paths also catches a link to the file, or the file itself given
            // under another path.
            if (QFileInfo(r.copy).canonicalFilePath() == QFileInfo(r.filePath).canonicalFilePath()) {
                refuse(r.file, QStringLiteral("%1 is the file itself: name a copy").arg(r.copy));
                return 1;
            }
            // A link would be replaced by the file, and what it points at left
            // as it was: the restore belongs in the folder of the real file.
            if (QFileInfo(r.filePath).isSymLink()) {
                refuse(r.file, QStringLiteral("%1 is a symbolic link to %2: run dbupdate -C %3 --restore with the "
                                              "copy's full path instead")
                                   .arg(r.filePath, QFileInfo(r.filePath).symLinkTarget(),
                                        QFileInfo(QFileInfo(r.filePath).symLinkTarget()).absolutePath()));
                return 1;
            }
            // Known only now. kindProblem and the choice of reference below depend on it.
            r.fileExists = QFileInfo::exists(r.filePath);
            const QString kind = kindProblem(r, tables);
            if (!kind.isEmpty()) {
                refuse(r.file, kind);
                return 1;
            }
            // A file that is missing takes the owner and mode of the
            // installation's other files, so the workstation can write it.
            QString reference = r.fileExists ? r.filePath : QString();
            // The first regular, non-link sibling in filekinds order is used. If there is none,
            // the copy's own owner and mode are used.
            for (const FileKind *other = filekinds::begin(); reference.isEmpty() && other != filekinds::end(); ++other) {
                const QString sibling = path(QLatin1String(other->fileName));
                if (QFileInfo(sibling).isFile() && !QFileInfo(sibling).isSymLink())
                    reference = sibling;
            }
            if (reference.isEmpty())
                reference = r.copy;
            r.referenceName = QFileInfo(reference).fileName();
            const QString unreadable = r.reference.read(reference);
            if (!unreadable.isEmpty()) {
                refuse(r.file, QStringLiteral("cannot read the owner and mode of %1 (%2)").arg(reference, unreadable));
                return 1;
            }
            // For an existing file, reference was read from the file itself, so this tests the
            // file being replaced.
            if (r.fileExists && !r.reference.isRegularFile()) {
                refuse(r.file, QStringLiteral("%1 is no regular file: move it away, and run dbupdate --restore "
                                              "again").arg(r.filePath));
                return 1;
            }
            // Refused early, because giving the owner would otherwise only fail in copyFile, after
            // copying.
            if (!r.reference.mayGiveOwner()) {
                refuse(r.file, QStringLiteral("%1 belongs to %2, and only root can give the restored file that "
                                              "owner: run dbupdate --restore as %2 or as root")
                                   .arg(reference, r.reference.ownerName()));
                return 1;
            }
            if (r.fileExists) {
                // false: this pass only checks. It also records the file's version and whether a
                // hot journal is beside it, for the dry-run and final reports.
                const QString use = restorechecks::inUse(r.filePath, false, &r.fileVersion, &r.hotJournal);
                if (!use.isEmpty()) {
                    refuse(r.file, use);
                    return 1;
                }
            }
            r.size = copy.size();
        }
        return proceed;
    }

    int checkFolder()
    {
        qint64 room = 0;
        for (const Restore &r : std::as_const(m_restores))
            room += r.size;
        if (const int error = fileops::writeAccess(m_folder)) {
            refuse(m_restores.first().file, QStringLiteral("this user may not create files in %1 (%2): %3")
                                                .arg(m_folder, systemError(error), remedies::restoreWrite(error, m_folder)));
            return 1;
        }
        quint64 disk = 0;
        qint64 free = 0;
        // Asks for 1 MiB more than the copies take. For example, 300 MiB of copies with 250 MiB
        // free is refused, and the message says 301 MB are needed. If the free space cannot be
        // read, this test is skipped.
        if (fileops::diskSpace(m_folder, &disk, &free) && free < room + (1 << 20)) {
            refuse(m_restores.first().file,
                   QStringLiteral("the copies need %1 MB in %2, and %3 MB are free: %4")
                       .arg(QString::number((room >> 20) + 1), m_folder, QString::number(free >> 20),
                            remedies::restoreWrite(ENOSPC, m_folder)));
            return 1;
        }
        for (Restore &r : m_restores) {
            r.replaced = r.fileExists
                ? QFileInfo(freeName(r.filePath + QLatin1Char('.') + m_stamp, QStringLiteral(".replaced"))).fileName()
                : QString();
        }
        return proceed;
    }

    int sayWhatWouldBeDone()
    {
        if (!m_dryRun)
            return proceed;
        for (const Restore &r : std::as_const(m_restores)) {
            say(QStringLiteral("%1: would be restored from %2 (version %3)").arg(r.file, r.copy).arg(r.copyVersion));
            if (r.fileExists)
                say(QStringLiteral("  the file it replaces%1 would be kept as %2")
                        .arg(r.fileVersion >= 0 ? QStringLiteral(" (version %1)").arg(r.fileVersion) : QString(),
                             r.replaced));
            if (r.hotJournal)
                say(QStringLiteral("  the journal left beside it by a program that stopped would first be played "
                                   "back into it, as SQLite does"));
        }
        // Exit code 0 here ends a dry run before staging.
        std::fflush(stdout);
        return 0;
    }

    // The copies beside their files under temporary names, checked again as
    // they will be used: still nothing of the installation has changed.
    int stageCopies()
    {
        for (Restore &r : m_restores) {
            // A hidden name beside the file, so the final switch stays in one folder.
            // removeLeftovers finds these names after a stopped run.
            const QString staged = freeName(path(QLatin1Char('.') + r.file + QLatin1Char('.') + m_stamp),
                                            QStringLiteral(".restoring"));
            const QString problem = copyFile(r.copy, staged, r.reference);
            if (problem.isEmpty()) {
                r.staged = QFileInfo(staged).fileName();
                stoppoint::reached();
            }
            // Checked even after a successful copy. r.staged is already set by then, so
            // interrupted() removes this copy too.
            if (interruption::requested())
                return interrupted();
            // copyFile already removed its own partial file; removeStaged() removes the copies
            // staged for earlier files.
            if (!problem.isEmpty()) {
                removeStaged();
                refuse(r.file, problem);
                return 1;
            }
            int version = 0;
            // The staged copy is read back from this disk and checked again, so a bad write is
            // caught before any switch.
            const QString check = restorechecks::checkDatabase(staged, &version);
            if (interruption::requested())
                return interrupted();
            if (!check.isEmpty()) {
                removeStaged();
                refuse(r.file, QStringLiteral("the copy made of %1 in %2 fails the check (%3): check the disk of %2")
                                   .arg(r.copy, m_folder, check));
                return 1;
            }
        }
        return proceed;
    }

    // Each file once more, now folding its WAL content into it (and letting
    // SQLite play back a journal a stopped program left), so that the
    // replaced file is whole without them.
    int foldCurrentFiles()
    {
        for (Restore &r : m_restores) {
            if (!r.fileExists)
                continue;
            // true: the WAL is folded into the current file now, so the file kept as .replaced is
            // whole on its own. A file that became busy since checkCopies is still refused here.
            const QString use = restorechecks::inUse(r.filePath, true, &r.fileVersion);
            if (!use.isEmpty()) {
                removeStaged();
                refuse(r.file, use);
                return 1;
            }
        }
        return proceed;
    }

    // The plan first, then each file switched (restoreplan.h). Once the plan
    // is written, a signal waits for the end: a later run would finish it
    // anyway.
    int switchFiles()
    {
        if (interruption::requested())
            return interrupted();
        QList<RestorePlan::Entry> entries;
        for (const Restore &r : std::as_const(m_restores))
            entries << RestorePlan::Entry{r.file, r.staged, r.replaced, r.copy};
        RestorePlan plan(m_folder);
        // The plan is on disk before any file moves; a later run uses it to finish or undo the
        // restore.
        QString failure = plan.write(entries);
        if (!failure.isEmpty()) {
            removeStaged();
            refuse(m_restores.first().file, QStringLiteral("%1: %2").arg(failure, remedies::restoreWrite(errno, m_folder)));
            return 1;
        }
        // Stops at the first file whose switch fails.
        for (int i = 0; i < m_restores.size() && failure.isEmpty(); ++i)
            failure = plan.switchFile(entries.at(i), &m_restores[i].removed, &m_restores[i].keptAside);
        if (failure.isEmpty()) {
            const QString removal = plan.remove();
            // Only a warning: every file is restored and the exit code stays 0.
            if (!removal.isEmpty())
                std::fprintf(stderr, "dbupdate: warning: every file is restored, but %s: a power failure now could "
                                     "undo part of it; check the folder, and run dbupdate --restore, which "
                                     "finishes it\n", qUtf8Printable(removal));
            return proceed;
        }
        QString undoFailure;
        // Undoes the entries last first and stops at the first undo that fails.
        for (auto it = entries.crbegin(); it != entries.crend() && undoFailure.isEmpty(); ++it)
            undoFailure = plan.undo(*it);
        // The plan is removed only after every undo succeeded; otherwise it stays, and a later run
        // finishes the restore.
        if (undoFailure.isEmpty())
            undoFailure = plan.remove();
        if (!undoFailure.isEmpty()) {
            std::fprintf(stderr, "dbupdate: the restore failed (%s), and putting the files back failed too (%s): "
                                 "%s names the files; mend the cause, and run dbupdate --restore, which finishes "
                                 "the restore\n", qUtf8Printable(failure), qUtf8Printable(undoFailure),
                         qUtf8Printable(path(RestorePlan::fileName())));
            return 1;
        }
        refuse(m_restores.first().file, QStringLiteral("%1; the files were put back as they were (stale -shm and "
                                                       "empty journals aside): check the folder %2, and run "
                                                       "dbupdate --restore again").arg(failure, m_folder));
        return 1;
    }

    void sayWhatWasDone() const
    {
        for (const Restore &r : m_restores) {
            say(QStringLiteral("%1: restored from %2 (version %3)").arg(r.file, r.copy).arg(r.copyVersion));
            if (r.fileExists) {
                say(QStringLiteral("  the file it replaced%1 is kept as %2; to undo: dbupdate --restore %2")
                        .arg(r.fileVersion >= 0 ? QStringLiteral(" (version %1)").arg(r.fileVersion) : QString(),
                             r.replaced));
            } else {
                say(QStringLiteral("  there was no %1 before").arg(r.file));
            }
            if (r.hotJournal)
                say(QStringLiteral("  the journal left beside it by a program that stopped was played back into "
                                   "the replaced file first, as SQLite does"));
            if (!r.removed.isEmpty())
                say(QStringLiteral("  removed the stale %1").arg(r.removed.join(QLatin1String(", "))));
            for (const QString &aside : r.keptAside)
                say(QStringLiteral("  kept %1 with the replaced file").arg(aside));
            // Reports whose owner, group and mode the restored file got: the replaced file's own,
            // or a sibling's or the copy's when there was no file.
            say(QStringLiteral("  %1 %2")
                    .arg(r.reference.describe(),
                         r.fileExists ? QStringLiteral("kept")
                                      : QStringLiteral("taken from %1").arg(r.referenceName)));
        }
        std::fflush(stdout);
    }

    void removeStaged()
    {
        for (Restore &r : m_restores) {
            if (!r.staged.isEmpty())
                QFile::remove(path(r.staged));
            // Clearing the names makes a second call harmless, since interrupted() and the failing
            // phases may both call it.
            r.staged.clear();
        }
    }

    // SIGINT, SIGTERM or SIGHUP before the switch: the copies made so far are
    // removed, every file stays as it was; 128 + the signal's number.
    int interrupted()
    {
        removeStaged();
        for (const Restore &r : std::as_const(m_restores))
            std::fprintf(stderr, "interrupted: %s left as it was\n", qUtf8Printable(r.file));
        return interruption::exitCode();
    }

    const QString m_folder;
    const QString m_stamp;
    const bool m_dryRun;
    const bool m_quiet;
    // Lets run() exit 0 when no copies were named but tidying happened.
    bool m_tidied = false;   // a stopped restore was finished or undone, or its leftovers removed
    QList<Restore> m_restores;
};

} // namespace

int restoreInstallation(const QStringList &copies, const QString &stamp, bool dryRun, bool quiet)
{
    // A fresh RestoreRun for each call, so no state carries over between restores.
    return RestoreRun(stamp, dryRun, quiet).run(copies);
}

bool restoreIsPending(QString *planPath)
{
    // Looks in the current directory, like RestoreRun. planPath is written only when a plan is
    // pending.
    RestorePlan plan(QDir::current().absolutePath());
    if (!plan.isPending())
        return false;
    *planPath = plan.path(RestorePlan::fileName());
    return true;
}
