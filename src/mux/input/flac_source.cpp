/*
 * Reads FLAC headers and decodes FLAC audio with libFLAC into the bytes a WAV data chunk would
 * hold. parseFlacHeader turns STREAMINFO into a track description, which a FlacDecoder then takes
 * as what the file must match. setRange picks the sample frames wanted and next appends them piece
 * by piece until it returns 0. libFLAC calls back into State, which both sides share: the read
 * position, the array being filled, the count of decoded sample frames and the fault that makes
 * later calls fail.
 */
#include "mux/input/flac_source.h"

#include "mux/input/audio_source.h"
#include "mux/input/input_file.h"

#include <FLAC/stream_decoder.h>

#include <QtEndian>

#include <cstring>
#include <sys/stat.h>

namespace corvala::mux {

namespace {

QString errorWords(FLAC__StreamDecoderErrorStatus status)
{
    switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: return QStringLiteral("bytes that are no FLAC frame");
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return QStringLiteral("a frame header that cannot be read");
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: return QStringLiteral("a frame whose checksum is wrong");
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM: return QStringLiteral("a frame libFLAC cannot decode");
    default: return QStringLiteral("a metadata block that cannot be read");
    }
}

// The samples of a frame as a WAV data chunk holds them: little-endian, interleaved.
void interleave(const FLAC__int32 *const buffer[], unsigned count, int channels, int bits, uchar *p)
{
    // An empty frame must not come in here, where count - 1 would wrap around; the general loop
    // below does nothing for it.
    if (channels == 2 && bits == 24 && count > 0) {
        // Each frame as one 8-byte store, of which the next frame overwrites the last 2 bytes.
        const FLAC__int32 *l = buffer[0], *r = buffer[1];
        // Stops before the last frame, whose 8-byte store would run 2 bytes past the room made for
        // it; that one is written as 6 bytes. Left 1 and right -1 are stored as 01 00 00 FF FF FF
        // 00 00.
        for (unsigned i = 0; i + 1 < count; ++i, p += 6)
            qToLittleEndian<quint64>((quint64(quint32(l[i])) & 0xFFFFFF) | (quint64(quint32(r[i])) & 0xFFFFFF) << 24, p);
        const quint32 a = quint32(l[count - 1]), b = quint32(r[count - 1]);
        const uchar last[6] = {uchar(a), uchar(a >> 8), uchar(a >> 16), uchar(b), uchar(b >> 8), uchar(b >> 16)};
        std::memcpy(p, last, 6);
        return;
    }
    if (channels == 2 && bits == 16) {
        // The mask keeps the sign bits of a negative left sample out of the right one: left -1 and
        // right 2 give 0x0002FFFF.
        for (unsigned i = 0; i < count; ++i)
            qToLittleEndian<quint32>((quint32(buffer[0][i]) & 0xFFFF) | quint32(buffer[1][i]) << 16, p + 4 * i);
        return;
    }
    const int bytes = bits / 8;
    for (unsigned i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c) {
            const quint32 v = quint32(buffer[c][i]);
            *p++ = uchar(v);
            *p++ = uchar(v >> 8);
            if (bytes == 3)
                *p++ = uchar(v >> 16);
        }
}

} // namespace

// libFLAC's decoder over a reader, and what its callbacks found.
struct FlacDecoder::State
{
    WavReadAt readAt;
    qint64 length = 0;
    qint64 pos = 0;
    QString path;
    TrackAudio expected; // frames 0: reading the header only
    std::optional<TrackAudio> info;
    FLAC__StreamDecoder *decoder = nullptr;
    // Where write() appends samples; null while no frame is expected, and write() then refuses
    // one.
    QByteArray *out = nullptr;
    qint64 decoded = 0; // the sample frame the next decoded sample is
    qint64 frameEnd = 0; // where the last frame libFLAC decoded ends: where it stands
    qint64 rangeEnd = 0;
    // Set only for a range that stops short of the track's end. A range up to the end runs on
    // until the stream ends, so that surplus audio or damage behind the last sample is still met.
    bool rangeDone = false;
    // Once set it is not cleared: later next() calls fail, and setRange() no longer seeks.
    QString fault;
    std::optional<FLAC__StreamDecoderErrorStatus> firstError; // the first libFLAC told
    qint64 errorAt = 0;
    bool ended = false;

    explicit State(WavReadAt r, qint64 len, const QString &p) : readAt(std::move(r)), length(len), path(p)
    {
        decoder = FLAC__stream_decoder_new();
    }
    ~State()
    {
        if (decoder)
            FLAC__stream_decoder_delete(decoder);
    }

    // A read may give fewer bytes than asked for. 0 bytes end the stream, while a negative count
    // from readAt is a failure, which sets fault and aborts.
    static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder *, FLAC__byte buffer[], size_t *bytes, void *data)
    {
        auto *s = static_cast<State *>(data);
        const qint64 want = std::min<qint64>(qint64(*bytes), s->length - s->pos);
        const qint64 got = want > 0 ? s->readAt(reinterpret_cast<char *>(buffer), want, s->pos) : 0;
        if (got < 0) {
            s->fault = QStringLiteral("%1 cannot be read to its end.").arg(s->path);
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        *bytes = size_t(got);
        s->pos += got;
        return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderSeekStatus seek(const FLAC__StreamDecoder *, FLAC__uint64 offset, void *data)
    {
        auto *s = static_cast<State *>(data);
        if (offset > FLAC__uint64(s->length))
            return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        s->pos = qint64(offset);
        return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamDecoderTellStatus tell(const FLAC__StreamDecoder *, FLAC__uint64 *offset, void *data)
    {
        *offset = FLAC__uint64(static_cast<State *>(data)->pos);
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    static FLAC__StreamDecoderLengthStatus size(const FLAC__StreamDecoder *, FLAC__uint64 *length, void *data)
    {
        *length = FLAC__uint64(static_cast<State *>(data)->length);
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }
    static FLAC__bool atEnd(const FLAC__StreamDecoder *, void *data)
    {
        const auto *s = static_cast<const State *>(data);
        return s->pos >= s->length;
    }

    // Keeps the first STREAMINFO and passes over other blocks. The values are stored unjudged:
    // parseFlacHeader checks them against what the disc takes, next() against the planned track.
    static void metadata(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *m, void *data)
    {
        auto *s = static_cast<State *>(data);
        if (m->type != FLAC__METADATA_TYPE_STREAMINFO || s->info)
            return;
        const FLAC__StreamMetadata_StreamInfo &si = m->data.stream_info;
        TrackAudio w;
        w.path = s->path;
        w.coding = TrackAudio::Coding::Flac;
        w.sampleRate = int(si.sample_rate);
        w.channels = int(si.channels);
        w.bits = int(si.bits_per_sample);
        w.frames = qint64(si.total_samples);
        std::memcpy(w.md5.data(), si.md5sum, 16);
        s->info = w;
    }

    // Takes one decoded frame. The format check comes first, because interleave() walks buffer by
    // the expected channel count and the room in out is measured with the expected sample width.
    // The checks of position and length then keep decoded in step with the file and within the
    // STREAMINFO total.
    static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder *, const FLAC__Frame *frame,
                                                const FLAC__int32 *const buffer[], void *data)
    {
        auto *s = static_cast<State *>(data);
        const FLAC__FrameHeader &h = frame->header;
        const TrackAudio &e = s->expected;
        if (!s->out || int(h.channels) != e.channels || int(h.bits_per_sample) != e.bits
            || int(h.sample_rate) != e.sampleRate) {
            s->fault = QStringLiteral("%1 has a frame at sample frame %2 in another format than its STREAMINFO tells.")
                           .arg(s->path).arg(s->decoded);
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        if (h.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER && qint64(h.number.sample_number) != s->decoded) {
            s->fault = QStringLiteral("%1 is damaged: a frame that should start at sample frame %2 says it starts at %3.")
                           .arg(s->path).arg(s->decoded).arg(qint64(h.number.sample_number));
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        if (s->decoded + h.blocksize > e.frames) {
            s->fault = QStringLiteral("%1 holds more audio than the %2 sample frames its STREAMINFO tells.")
                           .arg(s->path).arg(e.frames);
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        // Counts the whole block even when the range takes less, as libFLAC has consumed all of
        // it. With blocks of 4096 and a range end of 6000, the second frame gives 1904 sample
        // frames and leaves decoded at 6000, frameEnd at 8192.
        s->frameEnd = s->decoded + h.blocksize;
        // A frame across the end of the range gives only the part before it.
        const unsigned count = unsigned(std::min<qint64>(h.blocksize, s->rangeEnd - s->decoded));
        const qsizetype at = s->out->size();
        s->out->resize(at + qsizetype(count) * e.channels * (e.bits / 8));
        interleave(buffer, count, e.channels, e.bits, reinterpret_cast<uchar *>(s->out->data() + at));
        s->decoded += count;
        s->rangeDone = s->decoded == s->rangeEnd && s->rangeEnd < e.frames;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    // An error does not stop libFLAC, which looks for the next frame and may report again. The
    // first one is kept with its position, and next() turns it into a fault.
    static void error(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus status, void *data)
    {
        auto *s = static_cast<State *>(data);
        if (!s->firstError) {
            s->firstError = status;
            s->errorAt = s->decoded;
        }
    }

    // The fault of the first error: a cut-off frame when nothing decodable follows it.
    QString damage()
    {
        QByteArray rest;
        out = &rest;
        while (rest.isEmpty() && fault.isEmpty() && FLAC__stream_decoder_get_state(decoder) < FLAC__STREAM_DECODER_END_OF_STREAM
               && FLAC__stream_decoder_process_single(decoder)) {
        }
        out = nullptr;
        if (rest.isEmpty() && decoded == errorAt && expected.frames > 0)
            return QStringLiteral("%1 is cut short: its STREAMINFO tells %2 sample frames, the file holds %3.")
                .arg(path).arg(expected.frames).arg(errorAt);
        return QStringLiteral("%1 is damaged: after sample frame %2 it holds %3.").arg(path).arg(errorAt).arg(errorWords(*firstError));
    }

    // libFLAC keeps this pointer for its callbacks, so a State must stay at one address while its
    // decoder lives; FlacDecoder therefore holds it through a unique_ptr.
    bool init()
    {
        if (!decoder)
            return false;
        return FLAC__stream_decoder_init_stream(decoder, &State::read, &State::seek, &State::tell, &State::size,
                                                &State::atEnd, &State::write, &State::metadata, &State::error, this)
            == FLAC__STREAM_DECODER_INIT_STATUS_OK;
    }
};

// Decodes no audio: expected stays empty and out null, as only the metadata callback has work
// here. A result is stereo with 2 or 3 whole bytes per sample and a known length, which the byte
// and frame counts in write() build on.
Result<TrackAudio> parseFlacHeader(const WavReadAt &readAt, qint64 length, const QString &path)
{
    // libFLAC itself would skip an ID3v2 tag before the mark; here the mark has to be the first
    // four bytes.
    char mark[4];
    if (length < 4 || readAt(mark, 4, 0) != 4 || std::memcmp(mark, "fLaC", 4) != 0)
        return fail(QStringLiteral("%1 is not a FLAC file.").arg(path));
    FlacDecoder::State s(readAt, length, path);
    // The mark, then the STREAMINFO block, which comes first.
    if (!s.init() || !FLAC__stream_decoder_process_single(s.decoder) || !s.info)
        return fail(QStringLiteral("%1 is not a FLAC file: its STREAMINFO cannot be read.").arg(path));
    const TrackAudio &info = *s.info;
    if (info.channels != 2)
        return fail(QStringLiteral("%1 has %2 channels; only stereo can go on the disc.").arg(path).arg(info.channels));
    if (info.sampleRate != 48000 && info.sampleRate != 96000)
        return fail(QStringLiteral("%1 is sampled at %2 Hz; only 48 kHz and 96 kHz can go on the disc.")
                        .arg(path).arg(info.sampleRate));
    if (info.bits != 16 && info.bits != 24)
        return fail(QStringLiteral("%1 has %2-bit samples; only 16 and 24 bit can go on the disc.").arg(path).arg(info.bits));
    if (info.frames == 0)
        return fail(QStringLiteral("%1 does not tell its length: its STREAMINFO counts no sample frames.").arg(path));
    return info;
}

// An empty text means no fault, also for a file without a signature. md5 has to be the digest of
// the whole track's samples in the layout interleave() makes, which is what a FLAC signature
// covers.
QString flacSignatureFault(const TrackAudio &info, const QByteArray &md5)
{
    if (!info.hasSignature() || QByteArrayView(md5) == QByteArrayView(reinterpret_cast<const char *>(info.md5.data()), 16))
        return {};
    return QStringLiteral("%1 decodes, but its audio does not match the file's own MD5 signature: the file is damaged.")
        .arg(info.path);
}

Result<TrackAudio> readFlacInfo(const QString &path)
{
    const Result<OpenedInput> file = openInputFileWithLength(path, QStringLiteral("the file"));
    if (!file)
        return fail(file.error());
    return parseFlacHeader(fileReader(file->fd.get()), file->length, path);
}

// Without a setRange() call the range is the whole track. If libFLAC does not start, the
// constructor still returns and next() tells the fault.
FlacDecoder::FlacDecoder(WavReadAt readAt, qint64 length, const TrackAudio &info)
    : m_state(std::make_unique<State>(std::move(readAt), length, info.path))
{
    m_state->expected = info;
    m_state->rangeEnd = info.frames;
    if (!m_state->init())
        m_state->fault = QStringLiteral("%1 cannot be decoded: libFLAC does not start.").arg(info.path);
}

// Defined here because deleting State through the unique_ptr needs the complete type.
FlacDecoder::~FlacDecoder() = default;

// Makes the following next() calls give the sample frames from first up to, but not including,
// end. A failure is left in fault for next() to tell.
void FlacDecoder::setRange(qint64 first, qint64 end)
{
    State &s = *m_state;
    s.rangeEnd = end;
    s.rangeDone = first == end && end < s.expected.frames;
    s.ended = false;
    if (!s.fault.isEmpty())
        return;
    // The decoder already stands at first, so no seek is needed, as for a first range from 0 or
    // one that follows on a frame boundary. After a range that ended at 6000 with frameEnd at
    // 8192, a range from 6000 has to seek.
    if (first == s.frameEnd) {
        s.decoded = first;
        return;
    }
    // A seek reads the metadata without telling it: STREAMINFO is read first.
    if (!s.info && !FLAC__stream_decoder_process_until_end_of_metadata(s.decoder) && s.fault.isEmpty())
        s.fault = QStringLiteral("%1 cannot be decoded to its end.").arg(s.path);
    if (!s.info && s.fault.isEmpty())
        s.fault = QStringLiteral("%1 is not a FLAC file: its STREAMINFO cannot be read.").arg(s.path);
    if (!s.fault.isEmpty())
        return;
    // libFLAC writes the frame that holds the first sample from that sample on.
    QByteArray head;
    // The seek itself calls write(), so the target and decoded must be set before it: write()
    // refuses a frame that has no target or starts at another sample number than decoded.
    s.out = &head;
    s.decoded = first;
    const bool ok = FLAC__stream_decoder_seek_absolute(s.decoder, FLAC__uint64(first));
    s.out = nullptr;
    if (!ok && s.fault.isEmpty())
        s.fault = QStringLiteral("%1 is cut short or damaged: its sample frame %2 cannot be found.").arg(s.path).arg(first);
    m_pending = head;
}

Result<qint64> FlacDecoder::next(QByteArray &out)
{
    State &s = *m_state;
    // Samples the seek already delivered come first, or the range would lose its beginning.
    if (s.fault.isEmpty() && !m_pending.isEmpty()) {
        out += m_pending;
        const qint64 n = m_pending.size();
        m_pending.clear();
        return n;
    }
    if (s.ended && s.fault.isEmpty())
        return qint64(0);
    const qsizetype before = out.size();
    // One step may read just a metadata block, so steps repeat until samples arrive, the range is
    // full, the stream ends or a fault appears.
    while (s.fault.isEmpty() && out.size() == before && !s.rangeDone) {
        if (FLAC__stream_decoder_get_state(s.decoder) == FLAC__STREAM_DECODER_END_OF_STREAM)
            break;
        s.out = &out;
        const bool ok = FLAC__stream_decoder_process_single(s.decoder);
        s.out = nullptr;
        // A metadata block that runs past the end leaves the decoder at the end of the stream.
        if (!ok && s.fault.isEmpty() && FLAC__stream_decoder_get_state(s.decoder) != FLAC__STREAM_DECODER_END_OF_STREAM)
            s.fault = QStringLiteral("%1 cannot be decoded to its end.").arg(s.path);
        if (s.firstError && s.fault.isEmpty())
            s.fault = s.damage();
        // The file may have been replaced since it was planned.
        if (s.info && (s.info->sampleRate != s.expected.sampleRate || s.info->bits != s.expected.bits
                       || s.info->channels != s.expected.channels || s.info->frames != s.expected.frames
                       || s.info->md5 != s.expected.md5))
            s.fault = QStringLiteral("%1 has changed since it was checked.").arg(s.path);
    }
    if (!s.fault.isEmpty()) {
        // Drops whatever this call appended, so on failure the caller's array is as it was.
        out.resize(before);
        return fail(s.fault);
    }
    if (out.size() > before)
        return qint64(out.size() - before);
    s.ended = true;
    if (!s.info)
        return fail(QStringLiteral("%1 is not a FLAC file: its STREAMINFO cannot be read.").arg(s.path));
    if (s.decoded != s.rangeEnd)
        return fail(QStringLiteral("%1 is cut short: its STREAMINFO tells %2 sample frames, the file holds %3.")
                        .arg(s.path).arg(s.expected.frames).arg(s.decoded));
    return qint64(0);
}

} // namespace corvala::mux
