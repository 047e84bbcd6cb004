#ifndef REPORTFILE_H
#define REPORTFILE_H

#include <QtCore/QStringList>

// Writes the run's report to dbupdate.<stamp>.report.txt in directory
// (beside the run's backups), with the mode of the installation's
// profile.db, synced. Returns the file's path, or an empty string with
// error set to the cause and what to do.
QString writeReportFile(const QString &directory, const QString &stamp, const QStringList &lines, QString *error);

#endif // REPORTFILE_H
