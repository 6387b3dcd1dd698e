/*
 * Checks an AC-3 or DTS elementary stream frame by frame and describes it as one track.
 * readCodedAudioInfo opens the file and hands a reader to parseCodedAudio, which compares the sync
 * word at each position, has the header parsed and steps on by the frame length found there. The
 * first frame is held to the DVD-Video limits and each later one to the first, so the result is
 * the first frame's description with the total length and the path filled in. The first failure
 * ends the walk.
 */
#include "mux/input/coded_audio.h"

#include "mux/input/input_file.h"
#include "platform/file_io.h"

#include <QByteArray>

#include <array>
#include <cstring>
#include <sys/stat.h>

namespace corvala::mux {

namespace {

using Coding = TrackAudio::Coding;

// parseAc3Header reads no further than h[6]: the fields from the channel mode to lfeon take at
// most 3 + 2 + 2 + 1 = 8 bits.
constexpr int kAc3HeaderBytes = 8;
// The 4-byte sync word, then 55 bits up to LFF, which reach into a seventh byte: 4 + 7 = 11.
// Reading a later field needs more.
constexpr int kDtsHeaderBytes = 11;
constexpr int kAc3MaxBitRate = 448000;
constexpr int kDtsMaxBitRate = 1536000;

QString codingName(Coding coding)
{
    return coding == Coding::Dts ? QStringLiteral("DTS") : QStringLiteral("Dolby Digital (AC-3)");
}

// Big-endian bits from a frame header.
class Bits
{
public:
    explicit Bits(const uchar *p) : m_p(p) {}
    // Takes the next n bits, highest first: from 0x40, take(3) gives 010 = 2. The caller must hold
    // every byte the bits reach into.
    int take(int n)
    {
        int v = 0;
        for (int i = 0; i < n; ++i, ++m_bit)
            v = (v << 1) | ((m_p[m_bit / 8] >> (7 - m_bit % 8)) & 1);
        return v;
    }
    void skip(int n) { m_bit += n; }

private:
    const uchar *m_p;
    int m_bit = 0;
};

// CRC with polynomial 0x8005, high bit first, starting at 0. Over a stretch that includes its
// matching checksum it gives 0, which is how parseCodedAudio tests AC-3 frames.
quint16 crc16(const uchar *p, qint64 n)
{
    static const std::array<quint16, 256> table = [] {
        std::array<quint16, 256> t{};
        for (int i = 0; i < 256; ++i) {
            quint16 c = quint16(i << 8);
            for (int b = 0; b < 8; ++b)
                c = quint16((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
            t[i] = c;
        }
        return t;
    }();
    quint16 crc = 0;
    for (qint64 i = 0; i < n; ++i)
        crc = quint16((crc << 8) ^ table[(crc >> 8) ^ p[i]]);
    return crc;
}

QString unreadableHeader(const QString &path, Coding coding, qint64 pos)
{
    return QStringLiteral("%1 has a %2 frame at byte %3 whose header cannot be read.")
        .arg(path, codingName(coding))
        .arg(pos);
}

// The AC-3 bit stream information up to lfeon.
Result<TrackAudio> parseAc3Header(const uchar *h, qint64 pos, const QString &path)
{
    static const int kbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
    static const int mains[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    const int bsid = h[5] >> 3; // where E-AC-3 has it too
    // Decided before any other field is used, since E-AC-3 lays out the bytes before bsid
    // differently.
    if (bsid > 10 && bsid <= 16)
        return fail(QStringLiteral("%1 is Dolby Digital Plus (E-AC-3); DVD-Video carries only Dolby Digital (AC-3).")
                        .arg(path));
    if (bsid > 8)
        return fail(QStringLiteral("%1 has an AC-3 frame of version %2 at byte %3; DVD-Video carries versions up to 8.")
                        .arg(path)
                        .arg(bsid)
                        .arg(pos));
    const int fscod = h[4] >> 6, frmsizecod = h[4] & 0x3F;
    // Keeps both table lookups below in range: 37 / 2 = 18 is the last bit rate, and code 3 names
    // no sample rate.
    if (fscod == 3 || frmsizecod > 37)
        return fail(unreadableHeader(path, Coding::DolbyDigital, pos));
    TrackAudio info;
    info.coding = Coding::DolbyDigital;
    const int rate = kbps[frmsizecod / 2];
    info.bitRate = rate * 1000;
    static const int rates[3] = {48000, 44100, 32000};
    info.sampleRate = rates[fscod];
    // 16-bit words in a frame of 1536 samples: 192 kbit/s gives 384 at 48 kHz and 576 at 32 kHz.
    // At 44.1 kHz the length is not whole, so an odd code stands for one word more: 32 kbit/s
    // gives 69 or 70.
    const int words = fscod == 0 ? 2 * rate : fscod == 2 ? 3 * rate : rate * 960 / 441 + (frmsizecod & 1);
    info.codedFrameBytes = 2 * words;
    info.codedFrameSamples = 1536;
    // Which fields precede lfeon depends on the channel mode; skipping one too many or too few
    // would read lfeon from the wrong bit. Mode 7 has 3 + 2 + 2 bits before it and, with lfeon
    // set, gives 5 + 1 = 6 channels.
    Bits bits(h + 6);
    info.channelMode = bits.take(3);
    if ((info.channelMode & 1) && info.channelMode != 1)
        bits.skip(2); // cmixlev
    if (info.channelMode & 4)
        bits.skip(2); // surmixlev
    if (info.channelMode == 2)
        bits.skip(2); // dsurmod
    info.lfe = bits.take(1) == 1;
    info.channels = mains[info.channelMode] + (info.lfe ? 1 : 0);
    return info;
}

// The DTS core frame header up to LFF.
Result<TrackAudio> parseDtsHeader(const uchar *h, qint64 pos, const QString &path)
{
    static const int rates[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050, 44100, 0, 0, 12000, 24000, 48000, 0, 0};
    static const int bitRates[29] = {32000,   56000,   64000,   96000,   112000,  128000,  192000,  224000,
                                     256000,  320000,  384000,  448000,  512000,  576000,  640000,  768000,
                                     960000,  1024000, 1152000, 1280000, 1344000, 1408000, 1411200, 1472000,
                                     1536000, 1920000, 2048000, 3072000, 3840000};
    static const int mains[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
    Bits bits(h + 4);
    bits.skip(1 + 5 + 1); // FTYPE, SHORT, CPF
    const int nblks = bits.take(7), fsize = bits.take(14), amode = bits.take(6), sfreq = bits.take(4), rate = bits.take(5);
    bits.skip(10); // MIX, DYNF, TIMEF, AUXF, HDCD, EXT_AUDIO_ID, EXT_AUDIO, ASPF
    const int lff = bits.take(2);
    // amode must be below 16 before it indexes mains. With fsize at least 95 a frame has 96 bytes
    // or more, so the walk moves on with each frame.
    if (nblks < 5 || fsize < 95 || amode >= 16 || rates[sfreq] == 0 || lff == 3)
        return fail(unreadableHeader(path, Coding::Dts, pos));
    TrackAudio info;
    info.coding = Coding::Dts;
    info.sampleRate = rates[sfreq];
    info.channelMode = amode;
    info.lfe = lff != 0;
    info.channels = mains[amode] + (info.lfe ? 1 : 0);
    // Codes 29 to 31 are kept as -29 to -31: a negative bit rate means there is none, and
    // checkCarried can still name the kind.
    info.bitRate = rate < 29 ? bitRates[rate] : -rate; // open, variable, lossless: no rate
    // The header stores both counts one less than they are: fsize 2011 is a frame of 2012 bytes,
    // and nblks 15 gives 16 * 32 = 512 samples.
    info.codedFrameBytes = fsize + 1;
    info.codedFrameSamples = (nblks + 1) * 32;
    return info;
}

// Why there is no frame at pos: a DTS file in another word layout at its start, DTS-HD, or no frame.
QString noFrameText(const uchar *h, qint64 avail, qint64 pos, const QString &path, Coding coding)
{
    auto starts = [&](std::initializer_list<uchar> mark) {
        return avail >= qint64(mark.size()) && std::memcmp(h, mark.begin(), mark.size()) == 0;
    };
    if (coding == Coding::Dts && pos == 0) {
        if (starts({0x1F, 0xFF, 0xE8, 0x00}) || starts({0xFF, 0x1F, 0x00, 0xE8}))
            return QStringLiteral("%1 is DTS in 14-bit words; only DTS in 16-bit big-endian words can go on the disc.")
                .arg(path);
        if (starts({0xFE, 0x7F, 0x01, 0x80}))
            return QStringLiteral("%1 is DTS with its bytes swapped (little-endian); only DTS in 16-bit big-endian "
                                  "words can go on the disc.")
                .arg(path);
    }
    if (coding == Coding::Dts && starts({0x64, 0x58, 0x20, 0x25}))
        return QStringLiteral("%1 carries DTS-HD at byte %2; only the DTS core can go on the disc.").arg(path).arg(pos);
    return QStringLiteral("%1 has no %2 frame at byte %3.").arg(path, codingName(coding)).arg(pos);
}

// What DVD-Video carries, held to the first frame; the others are held to it.
Result<Done> checkCarried(const TrackAudio &info, const QString &path)
{
    if (info.sampleRate != 48000)
        return fail(QStringLiteral("%1 is sampled at %2 Hz; DVD-Video carries %3 at 48 kHz only.")
                        .arg(path)
                        .arg(info.sampleRate)
                        .arg(codingName(info.coding)));
    const int most = info.coding == Coding::Dts ? kDtsMaxBitRate : kAc3MaxBitRate;
    if (info.bitRate < 0 || info.bitRate > most) {
        // Indexed by the negated bit rate less 29: -30 gives 1, a variable rate.
        static const char *const kinds[3] = {"an open", "a variable", "a lossless"};
        const QString rate = info.bitRate < 0 ? QStringLiteral("%1 bit rate").arg(QLatin1String(kinds[-info.bitRate - 29]))
                                              : QStringLiteral("%1 kbit/s").arg(info.bitRate / 1000.0);
        return fail(QStringLiteral("%1 is %2 at %3; DVD-Video carries it up to %4 kbit/s.")
                        .arg(path, codingName(info.coding), rate)
                        .arg(most / 1000));
    }
    return Done{};
}

} // namespace

Result<TrackAudio> parseCodedAudio(const WavReadAt &readAt, qint64 length, const QString &path, Coding coding)
{
    if (length <= 0)
        return fail(QStringLiteral("%1 holds no audio.").arg(path));
    const bool dts = coding == Coding::Dts;
    const int headerBytes = dts ? kDtsHeaderBytes : kAc3HeaderBytes;
    const QByteArray sync = dts ? QByteArray("\x7F\xFE\x80\x01", 4) : QByteArray("\x0B\x77", 2);
    ReadWindow window(readAt, length); // a run of frames costs one read
    auto cutShort = [&](qint64 pos) {
        return fail(QStringLiteral("%1 is cut short inside its frame at byte %2.").arg(path).arg(pos));
    };
    auto unreadable = [&] { return fail(QStringLiteral("%1 cannot be read to its end.").arg(path)); };
    TrackAudio first;
    qint64 pos = 0;
    for (qint64 n = 0; pos < length; ++n) {
        // Near the end fewer bytes than a header may be left. They are still compared with as much
        // of the sync word as they cover, so a tail that starts like a frame is told as cut short,
        // any other as no frame.
        const qint64 avail = qMin<qint64>(headerBytes, length - pos);
        const auto *h = reinterpret_cast<const uchar *>(window.bytesAt(pos, avail));
        if (!h)
            return unreadable();
        if (std::memcmp(h, sync.constData(), size_t(qMin<qint64>(avail, sync.size()))) != 0)
            return fail(noFrameText(h, avail, pos, path, coding));
        if (avail < headerBytes)
            return cutShort(pos);
        Result<TrackAudio> frame = dts ? parseDtsHeader(h, pos, path) : parseAc3Header(h, pos, path);
        if (!frame)
            return fail(frame.error());
        if (n == 0) {
            if (const Result<Done> carried = checkCarried(*frame, path); !carried)
                return fail(carried.error());
            first = *frame;
        } else if (!frame->sameFormat(first)) {
            return fail(QStringLiteral("%1 changes its format at byte %2 (frame %3), from %4 to %5; a track keeps one "
                                       "format.")
                            .arg(path)
                            .arg(pos)
                            .arg(n + 1)
                            .arg(first.formatText(), frame->formatText()));
        }
        const qint64 size = frame->codedFrameBytes;
        if (pos + size > length)
            return cutShort(pos);
        if (!dts) {
            const auto *f = reinterpret_cast<const uchar *>(window.bytesAt(pos, size));
            if (!f)
                return unreadable();
            // The first checksum covers five eighths of the frame, counted in 16-bit words: 768
            // bytes give (192 + 48) * 2 = 480. The second covers the whole frame. Neither includes
            // the 2-byte sync word.
            const qint64 fiveEighths = ((size >> 2) + (size >> 4)) << 1;
            if (crc16(f + 2, fiveEighths - 2) != 0 || crc16(f + 2, size - 2) != 0)
                return fail(QStringLiteral("%1 is damaged: the checksum of frame %2 (at byte %3) is wrong.")
                                .arg(path)
                                .arg(n + 1)
                                .arg(pos));
        }
        pos += size;
        // Sample frames, not coded ones: three AC-3 frames make 4608.
        first.frames = (n + 1) * first.codedFrameSamples;
    }
    first.path = path;
    return first;
}

Result<TrackAudio> readCodedAudioInfo(const QString &path, Coding coding)
{
    // Held until the walk is over, since the reader works on its descriptor.
    const Result<OpenedInput> file = openInputFileWithLength(path, QStringLiteral("the file"));
    if (!file)
        return fail(file.error());
    return parseCodedAudio(fileReader(file->fd.get()), file->length, path, coding);
}

} // namespace corvala::mux
