#include "filekinds.h"

#include <iterator>

namespace {

const FileKind kinds[] = {
    {"profile.db", "profile", 1},
    {"data.db", "patient", 2},
    // qc.db has no schema version of this program's: it is only read.
    {"qc.db", nullptr, std::numeric_limits<int>::max()},
};

} // namespace

namespace filekinds {

const FileKind *begin()
{
    return std::begin(kinds);
}

const FileKind *end()
{
    return std::end(kinds);
}

const FileKind *find(const QString &fileName)
{
    for (const FileKind &kind : kinds) {
        if (fileName == QLatin1String(kind.fileName))
            return &kind;
    }
    return nullptr;
}

} // namespace filekinds
