#include "reportfile.h"

#include "fileaccess.h"
#include "fileops.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>

QString writeReportFile(const QString &directory, const QString &stamp, const QStringList &lines, QString *error)
{
    const QString stem = QDir(directory).filePath(QStringLiteral("dbupdate.%1").arg(stamp));
    QString path = stem + QLatin1String(".report.txt");
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = stem + QStringLiteral("-%1.report.txt").arg(n);
    // QSaveFile writes under a temporary name and renames on commit, so no
    // half-written report carries the name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
        return QString();
    }
    file.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
    // The report names settings and reagents of the installation: it gets
    // the owner, group and mode of profile.db, like the copies.
    FileAccess profile;
    if (profile.read(QStringLiteral("profile.db")).isEmpty())
        profile.shareLike(file.handle(), QString());
    file.flush();
    if (!fileops::syncDescriptor(file.handle()) || !file.commit()) {
        *error = QStringLiteral("writing %1 failed (%2): check that %3 has room and this user may write "
                                "there, or choose another folder with --backup=DIR")
                     .arg(path, file.errorString(), directory);
        return QString();
    }
    return path;
}
