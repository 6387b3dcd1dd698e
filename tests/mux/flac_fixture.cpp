/*
 * Encodes PCM into a complete FLAC file in memory. encodeFlac() widens the samples to 32 bits and
 * feeds them to libFLAC, whose three callbacks treat an Output as a seekable file.
 */
#include "flac_fixture.h"

#include <FLAC/stream_encoder.h>

#include <cstring>
#include <vector>

namespace corvala::test {

namespace {

struct Output
{
    QByteArray bytes;
    qint64 pos = 0;
};

FLAC__StreamEncoderWriteStatus writeBytes(const FLAC__StreamEncoder *, const FLAC__byte buffer[], size_t n, uint32_t,
                                          uint32_t, void *data)
{
    auto *o = static_cast<Output *>(data);
    // Grows only when writing past the end; after a seek backwards the old bytes are overwritten
    // in place.
    if (o->pos + qint64(n) > o->bytes.size())
        o->bytes.resize(o->pos + qint64(n));
    std::memcpy(o->bytes.data() + o->pos, buffer, n);
    o->pos += qint64(n);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// Seeking lets libFLAC return to the start when it finishes and fill in STREAMINFO, including the
// MD5 signature.
FLAC__StreamEncoderSeekStatus seekTo(const FLAC__StreamEncoder *, FLAC__uint64 offset, void *data)
{
    static_cast<Output *>(data)->pos = qint64(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tellAt(const FLAC__StreamEncoder *, FLAC__uint64 *offset, void *data)
{
    *offset = FLAC__uint64(static_cast<Output *>(data)->pos);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

} // namespace

QByteArray encodeFlac(const QByteArray &pcm, int rate, int bits, int channels, unsigned blockSize)
{
    const int bytes = bits / 8;
    const qint64 frames = pcm.size() / (bytes * channels);
    FLAC__StreamEncoder *e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, unsigned(channels));
    FLAC__stream_encoder_set_bits_per_sample(e, unsigned(bits));
    FLAC__stream_encoder_set_sample_rate(e, unsigned(rate));
    FLAC__stream_encoder_set_compression_level(e, 5);
    if (blockSize > 0)
        FLAC__stream_encoder_set_blocksize(e, blockSize);
    // Like the other settings, this must come before the stream is initialised; libFLAC refuses it
    // afterwards.
    FLAC__stream_encoder_set_total_samples_estimate(e, FLAC__uint64(frames));
    Output out;
    if (FLAC__stream_encoder_init_stream(e, writeBytes, seekTo, tellAt, nullptr, &out) != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        qFatal("libFLAC's encoder does not start");
    std::vector<FLAC__int32> samples(size_t(frames * channels));
    const auto *p = reinterpret_cast<const uchar *>(pcm.constData());
    for (size_t i = 0; i < samples.size(); ++i, p += bytes) {
        // Reads two or three bytes per sample, so bits must be 16 or 24.
        quint32 v = p[0] | quint32(p[1]) << 8 | (bytes == 3 ? quint32(p[2]) << 16 : 0);
        const int shift = 32 - bits;
        // The left shift brings the sample's sign bit to bit 31 and the right shift copies it
        // down: at 24 bits FFFFFE becomes FFFFFE00, then -2.
        samples[i] = FLAC__int32(v << shift) >> shift; // sign-extended
    }
    // out.bytes is complete only after finish, which flushes the last block and rewrites the
    // header.
    if (!FLAC__stream_encoder_process_interleaved(e, samples.data(), unsigned(frames)) || !FLAC__stream_encoder_finish(e))
        qFatal("libFLAC cannot encode the test audio");
    FLAC__stream_encoder_delete(e);
    return out.bytes;
}

} // namespace corvala::test
