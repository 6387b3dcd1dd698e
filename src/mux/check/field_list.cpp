/*
 * Looks a field up in a fixed list of those a player ignores, where each entry carries its reason.
 */
#include "mux/check/field_list.h"

#include <cstring>

namespace corvala::mux {

namespace {

struct IgnoredField
{
    const char *table;
    const char *name;
    const char *reason;
};

// The fields a player ignores, each with why.
constexpr IgnoredField kIgnoredFields[] = {
    {"TT_SRPT", "the title's jump and link flags", "hints that commands exist; a player reads the commands themselves"},
    {"PGC", "the colour table of a disc without subtitles", "no sub-picture is drawn with it"},
    {"PCI", "the recording code (ISRC)", "a label for the recording industry; no player shows or follows it"},
    {"DSI", "the navigation pack's SCR", "a copy of the pack header's, which a player takes and the pack check holds"},
    {"PES", "the copyright and original flags", "marks for copying machines; a player decodes the packet alike"},
};

} // namespace

bool isIgnoredField(const char *table, const char *name)
{
    // Both names must match exactly, letter case included. A name that is misspelt or not listed
    // gives false, which means the field is to be compared; so does an entry whose reason is null.
    for (const IgnoredField &f : kIgnoredFields)
        if (std::strcmp(f.table, table) == 0 && std::strcmp(f.name, name) == 0)
            return f.reason != nullptr;
    return false;
}

} // namespace corvala::mux
