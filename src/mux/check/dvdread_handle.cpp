/*
 * Opens a disc through libdvdread with a logger that drops each message, and wraps the reader in
 * an owning pointer.
 */
#include "mux/check/dvdread_handle.h"

#include <QFile>

#include <cstdarg>

namespace corvala::mux {

namespace {

void quietLog(void *, dvd_logger_level_t, const char *, va_list) {}
const dvd_logger_cb kQuiet{quietLog};

} // namespace

DvdPtr openDvd(const QString &path)
{
    return DvdPtr(DVDOpen2(nullptr, &kQuiet, QFile::encodeName(path).constData()));
}

} // namespace corvala::mux
