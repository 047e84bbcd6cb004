#include "hotjournal.h"

#include <QtCore/QDir>

#include <windows.h>

namespace hotjournal {

// Windows has no call that only asks for a lock: the probe takes SQLite's
// lock bytes (pending, reserved and the shared range) exclusively without
// waiting, and gives them back at once. It fails while any other
// connection holds one of them; the file's content is not touched.
bool isLockedByAnother(const QString &fileName)
{
    const HANDLE file = ::CreateFileW(QDir::toNativeSeparators(fileName).toStdWString().c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    constexpr DWORD pendingByte = 0x40000000;
    constexpr DWORD lockBytes = 2 + 510;
    OVERLAPPED at = {};
    at.Offset = pendingByte;
    const bool taken = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, lockBytes, 0, &at);
    const DWORD error = taken ? ERROR_SUCCESS : ::GetLastError();
    if (taken)
        ::UnlockFileEx(file, 0, lockBytes, 0, &at);
    ::CloseHandle(file);
    return error == ERROR_LOCK_VIOLATION;
}

} // namespace hotjournal
