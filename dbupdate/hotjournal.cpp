/*
 * Compares the first eight bytes of fileName-journal with a fixed header; a journal that cannot be
 * opened, or is shorter, counts as absent.
 */
#include "hotjournal.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>

namespace hotjournal {

bool isPresent(const QString &fileName)
{
    QFile journal(fileName + QLatin1String("-journal"));
    if (!journal.open(QIODevice::ReadOnly))
        return false;
    static const char magic[] = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
    return journal.read(8) == QByteArray(magic, 8);
}

} // namespace hotjournal
