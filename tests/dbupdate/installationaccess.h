#ifndef INSTALLATIONACCESS_H
#define INSTALLATIONACCESS_H

// Who may use the installation's files in the tests of --restore: the files
// are given an owner and mode of their own before the restore, and must
// still have them after it. On POSIX systems that is the user nobody
// (group nogroup) and mode 0640, which only root can give; on Windows a
// protected access list of its own (the system, the administrators and
// the users with different rights), which any owner can give. Where the
// file system does not keep them (persists()), they are given all the same
// and not checked.

#include <QtCore/QFile>
#include <QtCore/QString>

#ifdef Q_OS_WIN
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <qt_windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace installationaccess {

#ifdef Q_OS_WIN

inline const wchar_t *accessList()
{
    return L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFW;;;BU)";
}

// The access list of path as SDDL text.
inline QString accessListOf(const QString &path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return QString();
    wchar_t *text = nullptr;
    QString result;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr))
        result = QString::fromWCharArray(text);
    ::LocalFree(text);
    ::LocalFree(descriptor);
    return result;
}

inline QString unavailable()
{
    return QString();
}

inline bool give(const QString &path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(accessList(), SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    const bool ok = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, dacl, nullptr) == ERROR_SUCCESS;
    ::LocalFree(descriptor);
    return ok;
}

// The folder keeps the rights it has: a Windows file's own access list
// decides.
inline bool giveFolder(const QString &)
{
    return true;
}

inline bool has(const QString &path)
{
    return accessListOf(path) == QString::fromWCharArray(accessList());
}

// Whether the file system keeps the access lists given here, so that has()
// can tell: wine keeps none where it cannot store them with the file, and
// shows one made from the Unix mode instead.
inline bool persists()
{
    static const bool kept = [] {
        QTemporaryDir dir;
        QFile probe(dir.filePath(QStringLiteral("probe")));
        return probe.open(QIODevice::WriteOnly) && (probe.close(), give(probe.fileName())) && has(probe.fileName());
    }();
    return kept;
}

// What the restore says it kept.
inline QLatin1String keptWords()
{
    return QLatin1String("access list");
}

#else

inline QString unavailable()
{
    return ::geteuid() == 0 ? QString() : QStringLiteral("needs root to give the files another owner");
}

inline bool give(const QString &path)
{
    return ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0
        && ::chmod(QFile::encodeName(path).constData(), 0640) == 0;
}

inline bool giveFolder(const QString &path)
{
    return ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0;
}

inline bool has(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && info.st_uid == 65534 && info.st_gid == 65534
        && (info.st_mode & 07777) == 0640;
}

inline bool persists()
{
    return true;
}

inline QLatin1String keptWords()
{
    return QLatin1String("owner nobody:nogroup and mode 0640 kept");
}

#endif

} // namespace installationaccess

#endif // INSTALLATIONACCESS_H
