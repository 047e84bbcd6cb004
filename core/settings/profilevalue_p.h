#ifndef CORE_PROFILEVALUE_P_H
#define CORE_PROFILEVALUE_P_H

// Internal to Core: the form in which the settings store keeps a value in the
// value column of the profile table, and the values a typed setting can hold.
// The form is described for users in profile.h (Profile::setValue()).

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace ProfileValue {

// The first bytes of a value in the tagged form: the text "@Variant" and a
// zero byte, followed by the QVariant as QDataStream (version Qt_6_0) writes
// it.
QByteArray taggedPrefix();

// The value to bind for value: a QString (text), a qlonglong (integer), a
// double (real) or a QByteArray (blob), the last one either the bytes given
// or the tagged form. Invalid, with *why saying why, for a value that has no
// lossless form (a type without data stream operators). An invalid value
// gives an invalid result and no reason: it deletes the row.
QVariant toStored(const QVariant &value, QString *why);

// The value a column of the profile table stands for: a tagged blob decoded
// to the value it holds; anything else (the rows written by earlier versions
// and other programs included) as the driver read it.
QVariant fromStored(const QVariant &column);

// Whether two values are stored alike (what a restart reads back is the
// same): an int and a qlonglong of one number are, a bool and 1 are not.
bool storedAlike(const QVariant &a, const QVariant &b);

// Whether a typed setting of type settingType (QString, int, bool or QColor)
// can hold value, so that its getter returns it without loss; *why says why
// not. An invalid value (a deletion) is always accepted.
bool typedSettingAccepts(QMetaType settingType, const QVariant &value, QString *why);

} // namespace ProfileValue

#endif // CORE_PROFILEVALUE_P_H
