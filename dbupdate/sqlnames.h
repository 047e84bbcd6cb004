#ifndef SQLNAMES_H
#define SQLNAMES_H

#include <QtCore/QString>

// A table's or column's name quoted whole, as SQL takes it: a dot in it is
// part of the name ("lab.links"), not a schema, and a double quote in it is
// doubled.
inline QString sqlName(const QString &name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

#endif // SQLNAMES_H
