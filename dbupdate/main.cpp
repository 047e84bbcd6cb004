// dbupdate: brings profile.db, data.db and qc.db in the working directory to
// the current schema in place, after every file passed its checks. Arguments
// that do not begin with '-' are translation files, searched in ".", "..",
// Qt's translations directory and the installed share/Core/translations.
// Exit code 0 when all three upgrades succeeded, 1 at the first that failed
// (the later ones do not run), 2 for a command line it does not understand
// or that holds a slip, 128 + the signal's number when SIGINT, SIGTERM or
// SIGHUP stopped it. With --restore the arguments are copies to put back
// instead (restore.h).
#include "backup.h"
#include "catalogs.h"
#include "filekinds.h"
#include "init.h"
#include "interruption.h"
#include "reportfile.h"
#include "restore.h"
#include "schema.h"
#include "updatedata.h"
#include "updateprofile.h"
#include "updateqc.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const char usage[] =
    "Usage: dbupdate [OPTION]... [TRANSLATION]...\n"
    "Upgrade the workstation's profile.db, data.db and qc.db in place.\n"
    "\n"
    "  -C, --directory DIR  upgrade the installation in DIR (default: the current\n"
    "                       directory); translations are looked up relative to it\n"
    "      --check          run every check and step, then roll it back: print\n"
    "                       what the upgrade would do and exit as it would; no\n"
    "                       file changes\n"
    "      --backup[=DIR]   before a file is changed, copy it to\n"
    "                       FILE.<yyyyMMdd-HHmmss>.bak beside it, or in DIR\n"
    "      --restore COPY...\n"
    "                       put copies (FILE.<stamp>.bak) back in place of the\n"
    "                       file each one's name begins with; the replaced file\n"
    "                       is kept as FILE.<stamp>.replaced\n"
    "      --init           make a new installation in the empty directory from the\n"
    "                       installed schema\n"
    "  -q, --quiet          print no report on standard output\n"
    "  -h, --help           print this help and exit\n"
    "      --version        print the version and exit\n"
    "\n"
    "Each TRANSLATION is a .qm file, looked up in '.', '..', Qt's translations\n"
    "directory and (a name without a directory) share/Core/translations.\n"
    "Warnings go to standard error.\n"
    "Every file is checked before any is changed.\n"
    "Exit status: 0 all files are current, 1 a file could not be upgraded (it was\n"
    "left as it was, and the files after it were not touched), 2 bad usage,\n"
    "129/130/143 interrupted by SIGHUP/SIGINT/SIGTERM (the file left as it was).\n";

struct CommandLine
{
    UpgradeOptions options;
    QString directory;
    QStringList translations;
    bool quiet = false;
    bool help = false;
    bool version = false;
    bool restore = false;   // the other arguments are copies to restore
    bool init = false;
    QString error;   // set when the command line is not understood
};

// A slip that would run the real upgrade with something else than meant:
// the dashes of an option forgotten, a folder given as a translation, or a
// folder after --backup without '='. Empty when the argument is no slip.
// With --restore the arguments are copies, which the restore checks itself;
// only a forgotten option's dashes are a slip there.
QString slip(const QString &argument, const QString &previous, bool restore)
{
    static const char *const options[] = {"check", "backup", "quiet", "help", "version", "init", "restore"};
    for (const char *option : options) {
        if (argument.compare(QLatin1String(option), Qt::CaseInsensitive) == 0)
            return QStringLiteral("%1 is no %2: for the option, write --%3")
                .arg(argument, restore ? QStringLiteral("copy to restore") : QStringLiteral("translation file"),
                     QLatin1String(option));
    }
    if (restore)
        return QString();
    const bool folder = QFileInfo(argument).isDir();
    if (previous == QLatin1String("--backup") && (folder || !argument.endsWith(QLatin1String(".qm"))))
        return QStringLiteral("%1 after --backup is taken as a translation file: to put the copies there, "
                              "write --backup=%1").arg(argument);
    if (folder)
        return QStringLiteral("%1 is a folder, not a translation file: to upgrade the installation in it, "
                              "write -C %1").arg(argument);
    return QString();
}

// The options are parsed by hand: --backup takes an optional value, which
// QCommandLineParser cannot express.
CommandLine parse(const QStringList &arguments)
{
    CommandLine line;
    bool optionsEnd = false;
    QList<qsizetype> bare;   // the arguments that are no options
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (optionsEnd || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            bare << i;
            line.translations << argument;
        } else if (argument == QLatin1String("--")) {
            optionsEnd = true;
        } else if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            line.help = true;
        } else if (argument == QLatin1String("--version")) {
            line.version = true;
        } else if (argument == QLatin1String("-q") || argument == QLatin1String("--quiet")) {
            line.quiet = true;
        } else if (argument == QLatin1String("--init")) {
            line.init = true;
        } else if (argument == QLatin1String("--check")) {
            line.options.dryRun = true;
        } else if (argument == QLatin1String("--restore")) {
            line.restore = true;
        } else if (argument == QLatin1String("--backup")) {
            line.options.backup = true;
        } else if (argument.startsWith(QLatin1String("--backup="))) {
            line.options.backup = true;
            line.options.backupDirectory = argument.mid(9);
            if (line.options.backupDirectory.isEmpty())
                line.error = QStringLiteral("--backup= needs a directory");
        } else if (argument == QLatin1String("-C") || argument == QLatin1String("--directory")) {
            if (++i == arguments.size())
                line.error = QStringLiteral("%1 needs a directory").arg(argument);
            else
                line.directory = arguments.at(i);
        } else if (argument.startsWith(QLatin1String("--directory="))) {
            line.directory = argument.mid(12);
        } else if (argument.startsWith(QLatin1String("-C")) && argument.size() > 2) {
            line.directory = argument.mid(2);
        } else {
            line.error = QStringLiteral("unknown option %1").arg(argument);
        }
        if (!line.error.isEmpty())
            return line;
    }
    // Known only once every option was read: whether the arguments are
    // translations or copies to restore.
    for (const qsizetype i : bare) {
        line.error = slip(arguments.at(i), arguments.at(i - 1), line.restore);
        if (!line.error.isEmpty())
            break;
    }
    return line;
}

// Prints the upgrade's lines of the report (unless quiet) and adds them to
// the run's report.
void printReport(const UpdateBase &upgrade, bool quiet, QStringList *report)
{
    const QStringList lines = upgrade.report().lines(UpdateBase::options().dryRun);
    *report << lines;
    if (quiet)
        return;
    for (const QString &text : lines)
        std::printf("%s\n", qUtf8Printable(text));
    std::fflush(stdout);
}

// With --backup the run's report is kept beside the copies, once a copy was
// made: a run refused before any change leaves no file behind.
void saveReport(const UpgradeOptions &options, const QStringList &report,
                const std::vector<std::unique_ptr<UpdateBase>> &upgrades, bool quiet)
{
    if (!options.backup || options.dryRun)
        return;
    const bool copied = std::any_of(upgrades.cbegin(), upgrades.cend(), [](const auto &upgrade) {
        return !upgrade->report().backup.isEmpty();
    });
    if (!copied)
        return;
    QString error;
    const QString path = writeReportFile(options.backupDirectory.isEmpty() ? QDir::currentPath()
                                                                           : options.backupDirectory,
                                         options.stamp, report, &error);
    if (path.isEmpty())
        std::fprintf(stderr, "dbupdate: warning: the report was not saved: %s\n", qUtf8Printable(error));
    else if (!quiet)
        std::printf("report saved to %s\n", qUtf8Printable(path));
}

int failure()
{
    return interruption::requested() ? interruption::exitCode() : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Qt's messages (the warnings that say why a file was not upgraded) go
    // to standard error, also where no console is attached to it: Windows
    // would otherwise hand them to a debugger when a script or a program
    // runs dbupdate with its output redirected.
    if (!qEnvironmentVariableIsSet("QT_FORCE_STDERR_LOGGING"))
        qputenv("QT_FORCE_STDERR_LOGGING", "1");
    interruption::install();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(DBUPDATE_VERSION));

    const CommandLine line = parse(QCoreApplication::arguments());
    if (!line.error.isEmpty()) {
        std::fprintf(stderr, "dbupdate: %s\n%s", qUtf8Printable(line.error), usage);
        return 2;
    }
    if (line.restore && line.options.backup) {
        std::fprintf(stderr, "dbupdate: --restore keeps the file it replaces by itself; leave out --backup\n%s", usage);
        return 2;
    }
    if (line.restore && line.init) {
        std::fprintf(stderr, "dbupdate: --restore puts copies back into an installation, --init makes a new one; "
                             "give one of them\n%s", usage);
        return 2;
    }
    if (line.help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (line.version) {
        std::printf("dbupdate %s\n", DBUPDATE_VERSION);
        return 0;
    }
    if (!line.directory.isEmpty() && !QDir::setCurrent(line.directory)) {
        const QFileInfo directory(line.directory);
        std::fprintf(stderr, "dbupdate: cannot change to the directory %s: %s\n", qUtf8Printable(line.directory),
                     !directory.exists() ? "it does not exist; check the path"
                     : !directory.isDir() ? "it is a file, not a directory; name the installation's folder"
                                          : "this user may not enter it; run dbupdate as the installation's owner");
        return 2;
    }
    UpgradeOptions options = line.options;
    options.stamp = backup::stamp();   // one stamp for the run's copies, report and replaced files
    if (!options.backupDirectory.isEmpty())
        options.backupDirectory = QDir(options.backupDirectory).absolutePath();
    if (line.restore)
        return restoreInstallation(line.translations, options.stamp, options.dryRun, line.quiet);
    UpdateBase::setOptions(options);

    // A restore stopped halfway may have switched some files and not others.
    QString plan;
    if (!line.init && initIsPending(&plan)) {
        std::fprintf(stderr, "dbupdate: an --init was stopped before it finished (%s holds the files it made), so "
                             "the installation is not complete: run dbupdate --init to finish it; nothing was "
                             "changed\n", qUtf8Printable(plan));
        return 1;
    }
    if (restoreIsPending(&plan)) {
        std::fprintf(stderr, "dbupdate: a restore was stopped before it finished (%s names its files), so the "
                             "installation may be partly restored: run dbupdate --restore to finish it, then run "
                             "dbupdate again; nothing was changed\n", qUtf8Printable(plan));
        return 1;
    }

    installCatalogs(line.translations);

    if (line.init)
        return initInstallation(options.dryRun, line.quiet);

    // Every file is checked and locked before any is changed.
    std::unique_ptr<UpdateBase> (*const makers[])() = {
        [] { return std::unique_ptr<UpdateBase>(std::make_unique<UpdateProfile>()); },
        [] { return std::unique_ptr<UpdateBase>(std::make_unique<UpdateData>()); },
        [] { return std::unique_ptr<UpdateBase>(std::make_unique<UpdateQc>()); }};
    std::vector<std::unique_ptr<UpdateBase>> upgrades;
    QStringList report;
    for (const auto make : makers) {
        upgrades.push_back(make());
        if (!upgrades.back()->isReady()) {
            printReport(*upgrades.back(), line.quiet, &report);
            // Stopped during the checks: no file was changed, not only the
            // one being checked.
            if (interruption::requested()) {
                for (const FileKind *kind = filekinds::begin(); kind != filekinds::end(); ++kind) {
                    if (upgrades.back()->report().file != QLatin1String(kind->fileName))
                        std::fprintf(stderr, "interrupted: %s left as it was\n", kind->fileName);
                }
            }
            return failure();
        }
    }
    const auto end = [&](int code) {
        saveReport(options, report, upgrades, line.quiet);
        return code;
    };
    for (const auto &upgrade : upgrades) {
        if (!upgrade->backUp()) {
            printReport(*upgrade, line.quiet, &report);
            return end(failure());
        }
    }
    for (const auto &upgrade : upgrades) {
        const bool ok = upgrade->update();
        printReport(*upgrade, line.quiet, &report);
        if (!ok)
            return end(failure());
    }
    return end(0);
}
