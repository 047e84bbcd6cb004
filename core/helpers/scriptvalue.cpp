/*
 * Converts between Qt's strings and values and those of the script engine. toScriptText() writes
 * each UTF-16 code unit on its own, and scriptString() reads such bytes (or plain UTF-8) back into
 * UTF-16. scriptVariant() hands the value to a fresh Converter, which recurses through arrays and
 * objects on the engine's stack. The Converter keeps the chain of objects it has open, to stop at
 * cycles and at depth 1000. Every 4096 elements or properties it asks coreScriptDeadlinePassed()
 * whether the script's time is up.
 */
#include "scriptvalue_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QVarLengthArray>

#include <cmath>

namespace ka {

QByteArray toScriptText(QStringView text)
{
    QByteArray bytes;
    // Only a lower bound: ASCII takes one byte a unit, other units two or three.
    bytes.reserve(text.size());
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 0x80) {
            bytes.append(char(unit));
        } else if (unit < 0x800) {
            bytes.append(char(0xc0 | (unit >> 6)));
            bytes.append(char(0x80 | (unit & 0x3f)));
        } else {
            bytes.append(char(0xe0 | (unit >> 12)));
            bytes.append(char(0x80 | ((unit >> 6) & 0x3f)));
            bytes.append(char(0x80 | (unit & 0x3f)));
        }
    }
    return bytes;
}

QString scriptString(duk_context *context, duk_idx_t index)
{
    duk_size_t length = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(duk_get_lstring(context, index, &length));
    QString text;
    text.reserve(qsizetype(length));
    const unsigned char *const end = bytes + length;
    while (bytes < end) {
        const unsigned char lead = *bytes++;
        // The engine's strings are well formed; anything else reads as U+FFFD.
        int trail = lead < 0x80 ? 0 : lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : -1;
        char32_t code = trail == 3 ? lead & 0x07 : trail == 2 ? lead & 0x0f : trail == 1 ? lead & 0x1f : lead;
        // A sequence cut off by the end of the string is replaced whole.
        if (trail < 0 || end - bytes < trail) {
            text.append(QChar::ReplacementCharacter);
            continue;
        }
        for (; trail > 0; --trail) {
            // A non-continuation byte ends the sequence unread, so the next round reads it as a
            // lead of its own.
            if ((*bytes & 0xc0) != 0x80)
                break;
            code = (code << 6) | (*bytes++ & 0x3f);
        }
        // CESU-8 decodes each surrogate as its own unit (0xED 0xA0 0xBD gives 0xD83D), so pairs
        // join again in the QString.
        if (trail > 0 || code > 0x10ffff)
            text.append(QChar::ReplacementCharacter);
        else if (code > 0xffff)   // UTF-8 from a script's source
            text.append(QChar::fromUcs4(code));
        else
            text.append(QChar(char16_t(code)));
    }
    return text;
}

namespace {

class Converter
{
public:
    explicit Converter(duk_context *context) : m_context(context) { }

    QVariant convert(duk_idx_t index)
    {
        switch (duk_get_type(m_context, index)) {
        case DUK_TYPE_BOOLEAN:
            return QVariant(bool(duk_get_boolean(m_context, index)));
        case DUK_TYPE_NUMBER:
            return QVariant(double(duk_get_number(m_context, index)));
        case DUK_TYPE_STRING:
            return QVariant(scriptString(m_context, index));
        case DUK_TYPE_OBJECT:
            // A normalized index stays valid as the conversion pushes values.
            return convertObject(duk_require_normalize_index(m_context, index));
        default:   // undefined, null, and the engine's own buffers and pointers
            return QVariant();
        }
    }

private:
    QVariant convertObject(duk_idx_t index)
    {
        double milliseconds = 0;
        if (coreScriptDateValue(m_context, index, &milliseconds)) {
            if (std::isnan(milliseconds))
                return QVariant(QDateTime());
            return QVariant(QDateTime::fromMSecsSinceEpoch(qint64(milliseconds)));
        }

        void *const object = duk_get_heapptr(m_context, index);
        // Identity is the heap pointer.
        if (m_open.size() >= maxDepth || m_open.contains(object))
            return QVariant();
        m_open.append(object);
        // The object branch holds the enumerator, a key and a value at once.
        duk_require_stack(m_context, 3);
        QVariant result;
        if (duk_is_array(m_context, index)) {
            const duk_size_t length = duk_get_length(m_context, index);
            // Checked before reserve(), so the length never decides an allocation past 2^24.
            if (length > maxLength) {   // a sparse array: a[1e9] = 1
                m_open.removeLast();
                return QVariant();
            }
            QVariantList list;
            list.reserve(qsizetype(length));
            for (duk_size_t i = 0; i < length; ++i) {
                if (i % 4096 == 4095)
                    stopWhenOutOfTime();
                duk_get_prop_index(m_context, index, duk_uarridx_t(i));
                list.append(convert(-1));
                duk_pop(m_context);
            }
            result = list;
        } else {
            QVariantMap map;
            duk_enum(m_context, index, DUK_ENUM_OWN_PROPERTIES_ONLY);
            // With the value flag, duk_next() pushes key and value, popped together below.
            for (int i = 1; duk_next(m_context, -1, 1); ++i) {
                if (i % 4096 == 0)
                    stopWhenOutOfTime();
                map.insert(scriptString(m_context, -2), convert(-1));
                duk_pop_2(m_context);
            }
            // Pops the enumerator.
            duk_pop(m_context);
            result = map;
        }
        // Only the chain of open objects is kept, so one object met twice side by side, as in [o,
        // o], converts both times.
        m_open.removeLast();
        return result;
    }

    // The conversion counts towards the script's time limit: a long array
    // ends it as an endless loop does.
    void stopWhenOutOfTime()
    {
        duk_memory_functions functions;
        // The heap user data is what coreScriptDeadlinePassed() reads.
        duk_get_memory_functions(m_context, &functions);
        if (coreScriptDeadlinePassed(functions.udata))
            duk_range_error(m_context, "execution timeout");
    }

    static constexpr qsizetype maxDepth = 1000;
    static constexpr duk_size_t maxLength = 1 << 24;
    duk_context *const m_context;
    QVarLengthArray<void *, 16> m_open;   // the objects being converted, outermost first
};

} // namespace

// A new Converter per call starts with no open objects.
QVariant scriptVariant(duk_context *context, duk_idx_t index)
{
    return Converter(context).convert(index);
}

} // namespace ka
