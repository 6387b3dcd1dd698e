#pragma once

// The fuzz input as a file the readers read at offsets; a read outside it is a fault of the reader.

#include "mux/input/wav_source.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace corvala::fuzz {

inline mux::WavReadAt bytesReader(const uint8_t *data, qint64 length)
{
    return [=](char *buf, qint64 n, qint64 offset) -> qint64 {
        if (offset < 0 || n < 0 || offset > length)
            std::abort(); // a reader never asks outside the file
        const qint64 take = std::min(n, length - offset);
        std::memcpy(buf, data + offset, size_t(take));
        return take;
    };
}

} // namespace corvala::fuzz
