#pragma once

#include <QString>

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

#include <memory>

namespace corvala::mux {

// Closes libdvdread's handles.
struct DvdCloser
{
    void operator()(dvd_reader_t *dvd) const { DVDClose(dvd); }
    void operator()(ifo_handle_t *ifo) const { ifoClose(ifo); }
    void operator()(dvd_file_t *file) const { DVDCloseFile(file); }
};
using DvdPtr = std::unique_ptr<dvd_reader_t, DvdCloser>;
using IfoPtr = std::unique_ptr<ifo_handle_t, DvdCloser>;
using DvdFilePtr = std::unique_ptr<dvd_file_t, DvdCloser>;

// Opens a disc folder or image with libdvdread, its log silenced; null when it cannot.
DvdPtr openDvd(const QString &path);

} // namespace corvala::mux
