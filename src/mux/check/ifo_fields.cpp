/*
 * Compares two copies of a table byte by byte and turns the first difference that counts into a
 * fault. The offset of a differing byte leads to its field in the caller's list, and that field's
 * name decides whether it is skipped or reported with both values as text.
 */
#include "mux/check/ifo_fields.h"

#include "mux/check/check_fault.h"
#include "mux/check/field_list.h"

#include <cstring>

namespace corvala::mux {

namespace {

QString valueText(const uchar *p, size_t size)
{
    if (size == 1 || size == 2 || size == 4) {
        quint32 v = 0;
        std::memcpy(&v, p, size); // libdvdread's fields are in the host's byte order
        return QString::number(v);
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(p), qsizetype(size)).toHex(' '));
}

} // namespace

void compareTable(const QString &where, const char *table, const void *got, const void *want, size_t size,
                  std::initializer_list<IfoField> fields, int track)
{
    const auto *g = static_cast<const uchar *>(got);
    const auto *w = static_cast<const uchar *>(want);
    for (size_t at = 0; at < size; ++at) {
        if (g[at] == w[at])
            continue;
        const IfoField *field = nullptr;
        for (const IfoField &f : fields)
            if (at >= f.offset && at < f.offset + f.size)
                field = &f;
        // fault does not return, which is what lets field be used below.
        if (!field)
            fault(QStringLiteral("%1 holds %2 at byte %3 of its %4, where the album puts 0: a player may act on a "
                                 "field the check does not know")
                      .arg(where)
                      .arg(g[at])
                      .arg(at)
                      .arg(QLatin1String(table)),
                  track);
        if (isIgnoredField(table, field->name)) {
            // The loop's own ++at then lands on the first byte after the field: an ignored field
            // of 4 bytes at offset 8 sets at to 11, and the search goes on at 12.
            at = field->offset + field->size - 1;
            continue;
        }
        fault(QStringLiteral("%1 gives %2 as %3 instead of %4: %5")
                  .arg(where, QLatin1String(field->name), valueText(g + field->offset, field->size),
                       valueText(w + field->offset, field->size), QLatin1String(field->effect)),
              track);
    }
}

} // namespace corvala::mux
