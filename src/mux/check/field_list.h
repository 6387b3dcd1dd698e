#pragma once

namespace corvala::mux {

// Whether a player ignores field name of table ("VMGI_MAT", "PES"): the one list of fields the check
// does not compare, each with its reason in field_list.cpp. Every other field is compared with what
// the album plan or the disc's real layout makes of it.
bool isIgnoredField(const char *table, const char *name);

} // namespace corvala::mux
