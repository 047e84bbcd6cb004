/*
 * Converts setting values between what callers pass and what the value column binds. Text,
 * integers and reals are bound as themselves, and bytes are too unless they begin with the tag.
 * Anything else becomes a tagged blob: taggedPrefix() followed by the QVariant written by
 * QDataStream. toStored() makes the bound form and fromStored() turns a column back into a value.
 * storedAlike() compares two values through toStored(), and typedSettingAccepts() separately
 * checks whether a value fits a typed setting. Writing and reading both use taggedPrefix() and
 * taggedVersion, so the two must change together.
 */
#include "profilevalue_p.h"

#include "profile.h"

#include <QtCore/QDataStream>
#include <QtCore/QIODevice>
#include <QtGui/QColor>

#include <cmath>
#include <limits>

namespace ProfileValue {

namespace {

// Set on both the writing and the reading stream, so a blob is decoded with the layout it was
// written with; changing it changes how tagged rows already in the file are read.
constexpr QDataStream::Version taggedVersion = QDataStream::Qt_6_0;

// The integer metatypes that toStored() binds as a qlonglong. ULongLong and ULong are the only
// ones it checks against the qlonglong range first.
bool isInteger(int typeId)
{
    switch (typeId) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool isText(int typeId)
{
    return typeId == QMetaType::QString || typeId == QMetaType::QByteArray;
}

// Whether value, and every value a list or map of it holds, can be written
// by QDataStream (QVariant::save() would log and fail otherwise).
bool canStream(const QVariant &value)
{
    // Recurses because QVariant streams each element of a list, map or hash with that element's
    // own operators, so a single element without them makes the whole value unstorable.
    switch (value.typeId()) {
    case QMetaType::QVariantList:
        for (const QVariant &item : value.toList()) {
            if (!canStream(item))
                return false;
        }
        return true;
    case QMetaType::QVariantMap:
        for (const QVariant &item : value.toMap()) {
            if (!canStream(item))
                return false;
        }
        return true;
    case QMetaType::QVariantHash:
        for (const QVariant &item : value.toHash()) {
            if (!canStream(item))
                return false;
        }
        return true;
    default:
        // An invalid QVariant streams as an empty one, so a list holding an invalid item still
        // counts as storable.
        return !value.isValid() || value.metaType().hasRegisteredDataStreamOperators();
    }
}

QByteArray tagged(const QVariant &value)
{
    QByteArray bytes = taggedPrefix();
    // Append makes the stream write after the prefix already in bytes instead of over it.
    QDataStream out(&bytes, QIODevice::WriteOnly | QIODevice::Append);
    out.setVersion(taggedVersion);
    out << value;
    // Any stream failure gives an empty array. Success never does, since the prefix alone is not
    // empty, so toStored() takes empty to mean failure.
    return out.status() == QDataStream::Ok ? bytes : QByteArray();
}

QString typeName(const QVariant &value)
{
    return QString::fromLatin1(value.metaType().name());
}

} // namespace

// Nine bytes: the eight characters and the zero byte written in the literal.
QByteArray taggedPrefix()
{
    return QByteArrayLiteral("@Variant\0");
}

QVariant toStored(const QVariant &value, QString *why)
{
    if (!value.isValid())
        return {};
    const int typeId = value.typeId();
    if (typeId == QMetaType::QString) {
        // A null QString would be bound as NULL, which reads back as absent.
        const QString text = value.toString();
        return text.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(text);
    }
    if (typeId == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        // Bytes that begin like the tagged form are tagged themselves, so
        // that they read back as bytes.
        if (!bytes.startsWith(taggedPrefix()))
            return bytes.isNull() ? QVariant(QByteArray("")) : QVariant(bytes);
    } else if (isInteger(typeId)) {
        // Signed types and the narrower unsigned ones always fit a qlonglong.
        if (typeId != QMetaType::ULongLong && typeId != QMetaType::ULong)
            return value.toLongLong();
        const qulonglong number = value.toULongLong();
        // For example, a ULongLong of 9223372036854775808 is above the qlonglong maximum, so it
        // falls through to the tagged form and reads back unsigned.
        if (number <= qulonglong(std::numeric_limits<qlonglong>::max()))
            return qlonglong(number);
    } else if (typeId == QMetaType::Double || typeId == QMetaType::Float) {
        // SQLite stores NaN as NULL; infinities it keeps.
        const double number = value.toDouble();
        if (!std::isnan(number))
            return number;
    }
    // Also reached by the three cases above that fall through: bytes starting with the prefix, an
    // unsigned number above the qlonglong range, and NaN. All of them take the tagged form.
    if (!canStream(value)) {
        if (why)
            *why = Profile::tr("a value of the type %1 cannot be stored (the type has no data stream "
                               "operators); store it as text, a number or bytes, or register its "
                               "operators with Qt")
                       .arg(typeName(value));
        return {};
    }
    const QByteArray bytes = tagged(value);
    if (bytes.isEmpty() && why)
        *why = Profile::tr("a value of the type %1 could not be written in its stored form")
                   .arg(typeName(value));
    // The invalid result here means the tagged form failed; unlike an invalid input, it comes with
    // a reason.
    return bytes.isEmpty() ? QVariant() : QVariant(bytes);
}

QVariant fromStored(const QVariant &column)
{
    // Text, integers, reals and NULL come back exactly as the driver read them.
    if (column.typeId() != QMetaType::QByteArray)
        return column;
    const QByteArray bytes = column.toByteArray();
    const QByteArray prefix = taggedPrefix();
    if (!bytes.startsWith(prefix))
        return column;
    // Decodes only what follows the prefix.
    QDataStream in(bytes.sliced(prefix.size()));
    in.setVersion(taggedVersion);
    QVariant value;
    in >> value;
    // Bytes that only look like the tagged form stay bytes.
    if (in.status() != QDataStream::Ok || !in.atEnd() || !value.isValid())
        return column;
    return value;
}

bool storedAlike(const QVariant &a, const QVariant &b)
{
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    // Comparing the bound forms makes an int 1 and a qlonglong 1 both a qlonglong 1, so they are
    // alike. A bool true becomes a tagged blob, so its type differs from that qlonglong and they
    // are not.
    const QVariant storedA = toStored(a, nullptr);
    const QVariant storedB = toStored(b, nullptr);
    // A value with no stored form falls back to plain QVariant equality.
    if (!storedA.isValid() || !storedB.isValid())
        return a == b;
    return storedA.typeId() == storedB.typeId() && storedA == storedB;
}

bool typedSettingAccepts(QMetaType settingType, const QVariant &value, QString *why)
{
    if (!value.isValid())
        return true;
    const int typeId = value.typeId();
    // The value and its type: "12abc" (QString), 2.5 (double), a value (QSize).
    QString shown;
    if (isText(typeId))
        shown = QStringLiteral("\"%1\"").arg(value.toString());
    else if (isInteger(typeId) || typeId == QMetaType::Double || typeId == QMetaType::Float
             || typeId == QMetaType::Bool)
        shown = value.toString();
    else
        shown = Profile::tr("a value");
    shown += QStringLiteral(" (%1)").arg(typeName(value));
    // Only the four setting types below are checked; each case gives a reason through why when it
    // refuses.
    switch (settingType.id()) {
    case QMetaType::Int: {
        bool ok = false;
        if (isInteger(typeId)) {
            // For example, a ULongLong of 3000000000 is above the int maximum and refused. A
            // double of 2.5 fails the trunc test, and the text "12abc" fails toInt().
            ok = typeId == QMetaType::ULongLong || typeId == QMetaType::ULong
                ? value.toULongLong() <= qulonglong(std::numeric_limits<int>::max())
                : value.toLongLong() >= std::numeric_limits<int>::min()
                    && value.toLongLong() <= std::numeric_limits<int>::max();
        } else if (typeId == QMetaType::Double || typeId == QMetaType::Float) {
            const double number = value.toDouble();
            ok = std::isfinite(number) && number == std::trunc(number)
                && number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max();
        } else if (isText(typeId)) {
            // Trimmed first, so " 42 " is accepted.
            value.toString().trimmed().toInt(&ok);
        }
        if (!ok && why)
            *why = Profile::tr("%1 is no whole number an int can hold, which this setting needs").arg(shown);
        return ok;
    }
    case QMetaType::Bool: {
        // A real, such as 1.0, is never accepted. Integers must be 0 or 1, and text is matched
        // after trimming and lowering, so " TRUE " passes.
        bool ok = typeId == QMetaType::Bool;
        if (isInteger(typeId)) {
            ok = value.toLongLong() == 0 || value.toLongLong() == 1;
        } else if (isText(typeId)) {
            const QString text = value.toString().trimmed().toLower();
            ok = text == QLatin1String("true") || text == QLatin1String("false")
                || text == QLatin1String("1") || text == QLatin1String("0");
        }
        if (!ok && why)
            *why = Profile::tr("%1 is neither true nor false (nor 1 or 0), which this setting needs").arg(shown);
        return ok;
    }
    case QMetaType::QColor: {
        const bool ok = typeId == QMetaType::QColor
            || (isText(typeId) && QColor::isValidColor(value.toString()));
        if (!ok && why)
            *why = Profile::tr("%1 names no colour, which this setting needs (a name such as "
                               "\"#c0c0c0\" or \"red\", or a QColor)").arg(shown);
        return ok;
    }
    case QMetaType::QString: {
        // Numbers and a QChar are accepted because they convert to text without loss; a bool is
        // not.
        const bool ok = isText(typeId) || isInteger(typeId) || typeId == QMetaType::Double
            || typeId == QMetaType::Float || typeId == QMetaType::QChar;
        if (!ok && why)
            *why = Profile::tr("%1 is no text, which this setting needs").arg(shown);
        return ok;
    }
    default:
        // Other setting types accept any value.
        return true;
    }
}

} // namespace ProfileValue
