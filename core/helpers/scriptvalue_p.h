#ifndef SCRIPTVALUE_P_H
#define SCRIPTVALUE_P_H

// Internal to Core: texts and values between Qt and the script engine.

#include "scriptengine_p.h"

#include <duktape.h>

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace ka {

// The engine keeps a string as CESU-8: each UTF-16 code unit of the string on
// its own in UTF-8's form, so a script sees the same code units (and length)
// as Qt. QString::toUtf8() would join surrogate pairs and drop lone ones.
QByteArray toScriptText(QStringView text);
// The string at index (CESU-8, or UTF-8 from a script's source) as UTF-16.
QString scriptString(duk_context *context, duk_idx_t index);

// The value at index as eval() hands it out: a number as a double, a string
// as a QString, a boolean as a bool, undefined and null as an invalid
// QVariant, a Date as a QDateTime, an array as a QVariantList and any other
// object (an error, a function) as a QVariantMap of its own enumerable
// properties; elements and properties converted the same way. An object met
// again inside itself, anything nested deeper than 1000 levels and an array
// longer than 2^24 elements give an invalid QVariant. The conversion counts
// towards the script's time limit.
//
// Reads properties, so a getter of the script may run (and throw): call it
// inside a protected call of the engine.
QVariant scriptVariant(duk_context *context, duk_idx_t index);

} // namespace ka

#endif // SCRIPTVALUE_P_H
