#include "fileholders.h"

#include <QtCore/QDir>

#include <windows.h>

namespace fileholders {

QString processHolding(const QString &path)
{
    // SQLite, like most programs, opens its files sharing them only for
    // reading and writing: an open that shares nothing fails with a
    // sharing violation while any other handle of the file is open. This
    // process has none open when it asks.
    for (const QString &name : {path, path + QLatin1String("-wal")}) {
        const HANDLE file = ::CreateFileW(QDir::toNativeSeparators(name).toStdWString().c_str(), GENERIC_READ, 0,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
            continue;
        }
        if (::GetLastError() == ERROR_SHARING_VIOLATION)
            return QStringLiteral("another program");
    }
    return QString();
}

} // namespace fileholders
