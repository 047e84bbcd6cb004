#ifndef CATALOGS_H
#define CATALOGS_H

#include <QtCore/QStringList>

class QTranslator;

// The directories a translation catalog named on the command line is looked
// for in, in this order: ".", "..", Qt's translations directory and, for a
// name without a directory part, the installed share/Core/translations
// (beside the program's own installation, then where it was built to be
// installed).
QStringList catalogSearchPath(const QString &fileName);

// Loads fileName into translator from the first directory of searchPath
// that yields it; false when none does.
bool loadTranslator(QTranslator *translator, const QStringList &searchPath, const QString &fileName);

// Loads and installs each catalog. A catalog that cannot be loaded is
// skipped with one warning line on standard error naming where it was
// looked for.
void installCatalogs(const QStringList &fileNames);

#endif // CATALOGS_H
