#pragma once

#include <QByteArray>

namespace corvala::test {

// Where a FLAC file written by encodeFlac() holds its STREAMINFO's MD5 signature.
inline constexpr int kFlacMd5Offset = 26;

// A FLAC file of pcm (little-endian interleaved sample frames, as a WAV data chunk holds them),
// encoded by libFLAC at compression level 5 with its MD5 signature; blockSize 0: libFLAC's choice.
QByteArray encodeFlac(const QByteArray &pcm, int rate, int bits, int channels = 2, unsigned blockSize = 0);

} // namespace corvala::test
