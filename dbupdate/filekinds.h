#ifndef FILEKINDS_H
#define FILEKINDS_H

#include <QtCore/QString>

#include <limits>

// The three files of an installation and what tells each one apart: the
// one place the upgrade and --restore take them from.
struct FileKind
{
    const char *fileName;    // "profile.db", "data.db" or "qc.db"
    // A table every file of this kind has and no file of another kind has;
    // nullptr: none is fixed (qc.db, whose tables the application chooses).
    const char *requiredTable;
    // The newest schema version this program knows; a newer file is refused.
    int newestVersion;
};

namespace filekinds {

// The kinds, in the order the upgrade runs them: profile.db, data.db, qc.db.
const FileKind *begin();
const FileKind *end();
// The kind of the installation's file of that name; nullptr for any other name.
const FileKind *find(const QString &fileName);

} // namespace filekinds

#endif // FILEKINDS_H
