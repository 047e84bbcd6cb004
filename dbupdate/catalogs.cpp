/*
 * Finds and installs the translation catalogs named on the command line. installCatalogs builds
 * each name's search path with catalogSearchPath, tries its directories in order through
 * loadTranslator, and installs the first translator that loads. A name that loads from no
 * directory gets one warning on standard error, and the remaining names are still tried.
 */
#include "catalogs.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLibraryInfo>
#include <QtCore/QTranslator>

#include <cstdio>
#include <memory>

QStringList catalogSearchPath(const QString &fileName)
{
    // These three come first, so a catalog in the working directory shadows an installed one of
    // the same name.
    QStringList path{QStringLiteral("."), QStringLiteral(".."),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    // A name with a folder (either separator on Windows) is looked up
    // only where it says.
    if (!fileName.contains(QLatin1Char('/')) && !fileName.contains(QDir::separator())) {
        // Cleaning before comparing keeps a directory that both added paths resolve to from being
        // searched twice.
        const auto add = [&path](const QString &directory) {
            const QString clean = QDir::cleanPath(directory);
            if (!path.contains(clean))
                path << clean;
        };
        // <prefix>/bin/dbupdate finds <prefix>/share/Core/translations, so a
        // relocated installation finds its own catalogs first.
        add(QCoreApplication::applicationDirPath() + QLatin1String("/../share/Core/translations"));
        add(QStringLiteral(DBUPDATE_CATALOG_DIR));
    }
    return path;
}

bool loadTranslator(QTranslator *translator, const QStringList &searchPath, const QString &fileName)
{
    for (const QString &directory : searchPath) {
        if (translator->load(fileName, directory))
            return true;
    }
    return false;
}

void installCatalogs(const QStringList &fileNames)
{
    for (const QString &fileName : fileNames) {
        const QStringList searchPath = catalogSearchPath(fileName);
        // If no directory yields the catalog, the unique_ptr deletes the translator at the end of
        // this pass; release hands it to the application object, its parent.
        auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
        if (loadTranslator(translator.get(), searchPath, fileName)) {
            QCoreApplication::installTranslator(translator.release());
            continue;
        }
        QStringList places;
        // An absolute name is reported as itself, since the search directories play no part for
        // it.
        if (QFileInfo(fileName).isAbsolute()) {
            places << fileName;
        } else {
            for (const QString &directory : searchPath)
                places << QDir(directory).absolutePath();
        }
        std::fprintf(stderr,
                     "dbupdate: warning: the translation %s was not loaded: no readable catalog of that name "
                     "(with or without .qm) in %s; the texts dbupdate writes stay untranslated: give the "
                     "path of a .qm file, or install the package that holds the catalog\n",
                     qUtf8Printable(fileName), qUtf8Printable(places.join(QLatin1String(", "))));
    }
}
