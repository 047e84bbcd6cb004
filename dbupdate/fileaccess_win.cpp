#include "fileaccess.h"

#include "fileops.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>

#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

// The security descriptor (owner, group and access list) of the file, as
// Windows gives it: self-relative, so it can be copied as bytes.
struct FileAccess::Record
{
    QByteArray descriptor;
    bool folder = false;
    bool regular = false;
    mutable bool ownerGiven = false;   // the last giveOwner() could give the owner
};

namespace {

QString windowsError(DWORD error)
{
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString result = length ? QString::fromWCharArray(text, int(length)).trimmed()
                            : QStringLiteral("Windows error %1").arg(error);
    ::LocalFree(text);
    if (result.endsWith(QLatin1Char('.')))
        result.chop(1);
    return result;
}

std::wstring wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The name of the file open on fd, for the calls that take a name.
std::wstring nameOf(int fd, const QString &path)
{
    if (!path.isEmpty())
        return wide(path);
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    wchar_t name[32768] = {};
    const DWORD length = handle == INVALID_HANDLE_VALUE
        ? 0
        : ::GetFinalPathNameByHandleW(handle, name, DWORD(std::size(name)), FILE_NAME_NORMALIZED);
    return length > 0 && length < std::size(name) ? std::wstring(name, length) : std::wstring();
}

// Lets an administrator give files any owner, as root can on POSIX
// systems: the privilege is held but not enabled by default.
bool enableRestorePrivilege()
{
    static const bool enabled = [] {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
            return false;
        TOKEN_PRIVILEGES privileges = {};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        bool ok = ::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid)
            && ::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)
            && ::GetLastError() == ERROR_SUCCESS;
        ::CloseHandle(token);
        return ok;
    }();
    return enabled;
}

QString accountName(PSID sid)
{
    if (!sid)
        return QStringLiteral("?");
    wchar_t name[256] = {}, domain[256] = {};
    DWORD nameLength = 256, domainLength = 256;
    SID_NAME_USE use;
    if (::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) {
        const QString account = QString::fromWCharArray(name);
        return domainLength > 0 ? QString::fromWCharArray(domain) + QLatin1Char('\\') + account : account;
    }
    wchar_t *text = nullptr;
    QString result = QStringLiteral("?");
    if (::ConvertSidToStringSidW(sid, &text))
        result = QString::fromWCharArray(text);
    ::LocalFree(text);
    return result;
}

PSID ownerOf(const QByteArray &descriptor, bool group = false)
{
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    const auto sd = PSECURITY_DESCRIPTOR(descriptor.constData());
    if (!(group ? ::GetSecurityDescriptorGroup(sd, &sid, &defaulted) : ::GetSecurityDescriptorOwner(sd, &sid, &defaulted)))
        return nullptr;
    return sid;
}

} // namespace

FileAccess::FileAccess() = default;
FileAccess::~FileAccess() = default;
FileAccess::FileAccess(const FileAccess &other) = default;
FileAccess &FileAccess::operator=(const FileAccess &other) = default;

QString FileAccess::read(const QString &path)
{
    m_record.reset();
    const std::wstring name = wide(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return windowsError(::GetLastError());
    auto record = std::make_shared<Record>();
    record->folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    record->regular = !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT));
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION
        | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    ::GetFileSecurityW(name.c_str(), wanted, nullptr, 0, &needed);
    if (needed == 0)
        return windowsError(::GetLastError());
    record->descriptor.resize(qsizetype(needed));
    if (!::GetFileSecurityW(name.c_str(), wanted, PSECURITY_DESCRIPTOR(record->descriptor.data()), needed, &needed))
        return windowsError(::GetLastError());
    m_record = record;
    return QString();
}

bool FileAccess::isRegularFile() const
{
    return m_record && m_record->regular;
}

bool FileAccess::mayGiveAnyOwner()
{
    return false;
}

bool FileAccess::mayGiveOwner() const
{
    // What a program may do with a Windows file is decided by its access
    // list, which any user who may write the folder can give: the owner
    // is given where this user may (an administrator), and is no reason
    // to refuse where not.
    return true;
}

QString FileAccess::ownerName() const
{
    return m_record ? accountName(ownerOf(m_record->descriptor)) : QString();
}

QString FileAccess::ownerAndGroup() const
{
    return m_record ? ownerName() + QLatin1Char(':') + accountName(ownerOf(m_record->descriptor, true)) : QString();
}

QString FileAccess::giveOwner(int fd, const QString &path) const
{
    m_record->ownerGiven = false;
    // A new file in a folder belongs to whoever made it, as Windows does it.
    if (m_record->folder)
        return QString();
    std::wstring name = nameOf(fd, path);
    enableRestorePrivilege();
    const DWORD error = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                                ownerOf(m_record->descriptor), ownerOf(m_record->descriptor, true),
                                                nullptr, nullptr);
    if (error == ERROR_SUCCESS) {
        m_record->ownerGiven = true;
        return QString();
    }
    // Only an administrator may give a file to another account.
    if (error == ERROR_INVALID_OWNER || error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD)
        return QString();
    return windowsError(error);
}

QString FileAccess::giveMode(int fd, const QString &path) const
{
    // A new file in a folder takes the folder's inheritable rights, as
    // Windows gives them to every new file there.
    if (m_record->folder)
        return QString();
    const auto sd = PSECURITY_DESCRIPTOR(m_record->descriptor.constData());
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)
        || !::GetSecurityDescriptorControl(sd, &control, &revision))
        return windowsError(::GetLastError());
    // Rights the file inherited are inherited again from the folder; an
    // access list that inherits nothing stays that way.
    const SECURITY_INFORMATION which = DACL_SECURITY_INFORMATION
        | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    std::wstring name = nameOf(fd, path);
    const DWORD error = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, which, nullptr, nullptr,
                                                present ? dacl : nullptr, nullptr);
    return error == ERROR_SUCCESS ? QString() : windowsError(error);
}

void FileAccess::shareLike(int fd, const QString &path) const
{
    giveOwner(fd, path);
    giveMode(fd, path);
}

QString FileAccess::describe() const
{
    if (m_record->ownerGiven)
        return QStringLiteral("owner %1 and access list").arg(ownerName());
    return QStringLiteral("access list (owner: this user, as only an administrator can give a file to %1)")
        .arg(ownerName());
}
