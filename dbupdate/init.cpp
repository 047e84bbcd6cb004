/*
 * Makes a new installation by writing each file kind's file from its installed schema into a
 * hidden staging folder, then renaming the files into the current directory one by one, syncing
 * the directory and removing the staging folder. The staging folder is also the marker that
 * initIsPending looks for: while it exists, a later run knows the move was cut short. A resumed
 * run keeps the files already moved in and makes only the rest. Each step that changes the disk is
 * followed by stoppoint::reached.
 */
#include "init.h"

#include "backup.h"
#include "filekinds.h"
#include "fileops.h"
#include "interruption.h"
#include "schema.h"
#include "stoppoint.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cerrno>
#include <cstdio>

namespace {

const char stagingName[] = ".dbupdate-init";

// One name per file kind, in filekinds' order, which is also the order in which the files are made
// and moved in.
QStringList installationFiles()
{
    QStringList files;
    for (const FileKind *kind = filekinds::begin(); kind != filekinds::end(); ++kind)
        files << QLatin1String(kind->fileName);
    return files;
}

// Reports text on standard error and returns 1, the exit code for a refused or failed run.
int fail(const QString &text)
{
    std::fprintf(stderr, "dbupdate: %s\n", qUtf8Printable(text));
    return 1;
}

} // namespace

// Looks only in the current directory; *folder is left untouched when it returns false.
bool initIsPending(QString *folder)
{
    const QDir here = QDir::current();
    if (!here.exists(QLatin1String(stagingName)))
        return false;
    *folder = here.absoluteFilePath(QLatin1String(stagingName));
    return true;
}

int initInstallation(bool dryRun, bool quiet)
{
    const QDir here = QDir::current();
    const QString staging = here.absoluteFilePath(QLatin1String(stagingName));
    const QStringList files = installationFiles();
    // Hidden and system entries count too, so a dotfile alone makes the folder not empty.
    const QStringList entries = here.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // An --init stopped while it moved the files in left the hidden folder
    // and the files moved so far, all complete: the rest is made now.
    const bool resumed = entries.contains(QLatin1String(stagingName));
    QStringList present;
    for (const QString &entry : entries) {
        if (entry == QLatin1String(stagingName))
            continue;
        // Without the staging folder, any entry refuses the run; with it, an installation file
        // already moved in is taken as done, and any other entry still refuses.
        if (!resumed || !files.contains(entry)) {
            return fail(QStringLiteral("%1 is not empty (it holds %2): --init makes a new installation only in an "
                                       "empty folder; to upgrade an installation, leave out --init")
                            .arg(here.absolutePath(), entry));
        }
        present << entry;
    }
    const auto say = [quiet](const QString &line) {
        if (!quiet)
            std::printf("%s\n", qUtf8Printable(line));
    };
    if (resumed)
        say(QStringLiteral("an earlier --init was stopped before it finished; %1 %2")
                .arg(present.isEmpty() ? QStringLiteral("no file was moved in yet")
                                       : QStringLiteral("%1 already in place").arg(present.join(QLatin1String(", "))),
                     dryRun ? QStringLiteral("(it would be finished now)") : QStringLiteral("(finishing it now)")));
    // A dry run stops before the disk is touched, even the staging folder, and lists only the
    // files still to make.
    if (dryRun) {
        for (const QString &file : files) {
            if (!present.contains(file))
                say(QStringLiteral("%1: would be made from the installed schema").arg(file));
        }
        return 0;
    }

    // The files in the hidden folder; a signal here leaves the folder as
    // it was.
    const auto discard = [&] {
        QDir(staging).removeRecursively();
        fileops::syncFolder(here.absolutePath());
    };
    // Anything left there is discarded, so every file not yet in place is made anew.
    QDir(staging).removeRecursively();   // what a stopped --init made there
    if (!here.mkdir(QLatin1String(stagingName)))
        return fail(QStringLiteral("cannot make the folder %1 (%2): check that this user may write %3, and run "
                                   "dbupdate --init again").arg(staging, fileops::errorText(errno),
                                                                here.absolutePath()));
    // Syncs the new folder's entry to the disk before any file is made in it.
    fileops::syncFolder(here.absolutePath());
    stoppoint::reached();
    for (const QString &file : files) {
        if (present.contains(file))
            continue;
        // An empty error text means the file was made.
        const QString error = backup::create(staging + QLatin1Char('/') + file, installedSchema(file),
                                             here.absolutePath());
        // Checked before the error, so a file stopped by a signal is reported as interrupted with
        // 128 + its number, not as a failure.
        if (interruption::requested()) {
            discard();
            // Lists the files this run would have made; those already in place stay.
            for (const QString &f : files) {
                if (!present.contains(f))
                    std::fprintf(stderr, "interrupted: %s not made\n", qUtf8Printable(f));
            }
            return interruption::exitCode();
        }
        if (!error.isEmpty()) {
            discard();
            return fail(QStringLiteral("%1 could not be made (%2), and no file was made: check the folder, and "
                                       "run dbupdate --init again").arg(file, error));
        }
        stoppoint::reached();
    }
    // Moved in; a signal now waits for the end.
    for (const QString &file : files) {
        if (present.contains(file))
            continue;
        const QString from = staging + QLatin1Char('/') + file;
        // No discard here: once a file has moved in, the staging folder must stay, so that the
        // next --init resumes instead of finding a folder that is not empty.
        if (!fileops::rename(from, here.absoluteFilePath(file))) {
            return fail(QStringLiteral("%1 cannot be moved into %2 (%3): mend the cause, and run dbupdate --init "
                                       "again, which finishes the installation")
                            .arg(from, here.absolutePath(), fileops::errorText(errno)));
        }
        stoppoint::reached();
    }
    // The renames must reach the disk before the staging folder, the marker of an unfinished run,
    // is removed; otherwise a crash could lose a rename and leave no marker.
    if (!fileops::syncFolder(here.absolutePath()))
        return fail(QStringLiteral("the folder %1 cannot be synced to the disk (%2): run dbupdate --init again")
                        .arg(here.absolutePath(), fileops::errorText(errno)));
    stoppoint::reached();
    // A failure here leaves every file in place; only the marker remains, and the run still
    // returns 1.
    if (!QDir(staging).removeRecursively())
        return fail(QStringLiteral("the folder %1 cannot be removed: remove it, the installation is complete")
                        .arg(staging));
    fileops::syncFolder(here.absolutePath());
    stoppoint::reached();
    // Reports only the files this run made, not those it found in place.
    for (const QString &file : files) {
        if (!present.contains(file))
            say(QStringLiteral("%1: made from the installed schema").arg(file));
    }
    return 0;
}
