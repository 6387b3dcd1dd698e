#pragma once

// Every field of an IFO table is compared with what the album plan or the disc's real layout makes of
// it, or is on the one list of fields a player ignores (field_list.h); a field on neither is a fault.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace corvala::mux {

// A field of a table as libdvdread reads it (ifo_types.h), in a listener's words.
struct IfoField
{
    size_t offset = 0;
    size_t size = 0;
    const char *name = "";   // "the title's camera angle count"
    const char *effect = ""; // what a player does with a wrong value
};

#define CORVALA_IFO_FIELD(type, member, name, effect) \
    ::corvala::mux::IfoField { offsetof(type, member), sizeof(type::member), name, effect }

// The DVD-Video version byte of a VMGI_MAT or VTSI_MAT: on the disc the byte right after zero_2.
#define CORVALA_IFO_VERSION_FIELD(type, name, effect) \
    ::corvala::mux::IfoField { offsetof(type, zero_2) + 1, 1, name, effect }
template <typename Table>
uint8_t &versionByte(Table &t)
{
    return reinterpret_cast<uint8_t *>(&t)[offsetof(Table, zero_2) + 1];
}

// Holds a table as libdvdread read it (got) to the one it must be (want), byte by byte: the first
// difference in a field that is not ignored is a fault naming the field; one in bytes that no field
// names is a fault too. where names the table for the listener ("the title's program chain").
void compareTable(const QString &where, const char *table, const void *got, const void *want, size_t size,
                  std::initializer_list<IfoField> fields, int track = 0);

} // namespace corvala::mux
