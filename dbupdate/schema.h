#ifndef SCHEMA_H
#define SCHEMA_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

// The current schema of the installation's files, as installed with Core
// (schema/*.sql), built into the program: the statements that make
// fileName ("profile.db", "data.db" or "qc.db") at its current version.
QByteArray installedSchema(const QString &fileName);

#endif // SCHEMA_H
