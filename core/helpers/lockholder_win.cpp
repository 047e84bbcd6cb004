#include "lockholder_p.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <qt_windows.h>
#include <restartmanager.h>

#include <vector>

// Windows has no table of file locks to read: SQLite's locks are byte-range
// locks (LockFileEx) on a handle, and no call tells whose they are. The
// Restart Manager tells which processes have the file open; a process that
// does not have the file open holds none of its locks. So when only this
// process has it open, the lock that answered "database is locked" is this
// program's own; when another process has it open too, that process is taken
// as the holder. Where the Restart Manager cannot tell (no such session, or
// wine, which lists no processes), the answer is Unknown.
LockHolder sqliteLockHolder(const QString &fileName)
{
    const QFileInfo info(fileName);
    if (!info.exists())
        return LockHolder::Unknown;
    const std::wstring path = QDir::toNativeSeparators(info.absoluteFilePath()).toStdWString();

    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&session, 0, key) != ERROR_SUCCESS)
        return LockHolder::Unknown;
    LockHolder holder = LockHolder::Unknown;
    LPCWSTR files[] = {path.c_str()};
    if (RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
        std::vector<RM_PROCESS_INFO> processes(8);
        DWORD status = ERROR_MORE_DATA;
        UINT needed = 0;
        UINT count = 0;
        DWORD reasons = 0;
        // The list may grow between the two calls: ask again a few times.
        for (int attempt = 0; attempt < 3 && status == ERROR_MORE_DATA; ++attempt) {
            count = UINT(processes.size());
            status = RmGetList(session, &needed, &count, processes.data(), &reasons);
            if (status == ERROR_MORE_DATA)
                processes.resize(needed + 4);
        }
        if (status == ERROR_SUCCESS) {
            const DWORD self = GetCurrentProcessId();
            bool mine = false;
            bool others = false;
            for (UINT i = 0; i < count; ++i) {
                if (processes[i].Process.dwProcessId == self)
                    mine = true;
                else
                    others = true;
            }
            if (others)
                holder = LockHolder::OtherProgram;
            else if (mine)
                holder = LockHolder::ThisProgram;
        }
    }
    RmEndSession(session);
    return holder;
}
