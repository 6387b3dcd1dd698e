// FLAC tracks: decoded bit-exact with libFLAC beside the muxing, held to their STREAMINFO and their own
// MD5 signature; hostile files refused with one message; one audio format per title.
#include "album_fixture.h"
#include "dvdnav_walker.h"
#include "flac_fixture.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"

#include "mux/input/audio_format.h"
#include "mux/input/audio_source.h"
#include "mux/input/flac_source.h"
#include "mux/input/md5.h"
#include "mux/input/mux_error.h"
#include "mux/stream/lpcm.h"

#include <QCryptographicHash>
#include <QTest>
#include <QtEndian>

#include <functional>

using namespace corvala::mux;
using namespace corvala::test;

namespace {

using Edit = std::function<void(QByteArray &)>;

// A pattern no two frames share, so that a sample out of place shows.
QByteArray pcm(int bits, qint64 frames, int seed = 0)
{
    // Two channels at bits / 8 bytes each: 4 bytes a frame at 16 bit, 6 at 24, so 20000 frames of
    // 24 bit make 120000 bytes. The buffer starts uninitialised because the loop below writes each
    // byte.
    QByteArray out(frames * 2 * bits / 8, Qt::Uninitialized);
    // The seed shifts only the starting state, so equal arguments give equal bytes. Tests can
    // therefore build the same audio again, while tracks with different seeds differ.
    quint32 x = 0x9E3779B9u + quint32(seed);
    for (qsizetype i = 0; i < out.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly: with an
        // odd factor and an odd addend, the lowest bit merely alternates.
        out[i] = char(x >> 24);
    }
    return out;
}

// STREAMINFO's packed rate, channels, bits and total samples: bytes 18 to 25 of the file.
void setStreamInfo(QByteArray &f, std::optional<int> rate, std::optional<int> channels, std::optional<int> bits,
                   std::optional<qint64> total)
{
    // From the top, the 64 bits hold 20 of rate, 3 of channels, 5 of sample size and 36 of total
    // frames. The file must have at least 26 bytes. A field passed as nullopt keeps its old value.
    quint64 p = qFromBigEndian<quint64>(f.constData() + 18);
    if (rate)
        p = (p & ~(0xFFFFFull << 44)) | quint64(*rate) << 44;
    // Channels and sample size are stored less one, so mono is written as 0 and 20 bit as 19.
    if (channels)
        p = (p & ~(0x7ull << 41)) | quint64(*channels - 1) << 41;
    if (bits)
        p = (p & ~(0x1Full << 36)) | quint64(*bits - 1) << 36;
    // The new total is not masked, so it must fit in 36 bits or it would spill into the sample
    // size above it.
    if (total)
        p = (p & ~0xFFFFFFFFFull) | quint64(*total);
    // FLAC metadata carries no checksum, so the changed fields need no other repair and the audio
    // frames stay as encoded.
    qToBigEndian(p, f.data() + 18);
}

// One pass whose pieces are digested; two passes of one thread each; two passes as on many cores.
const QList<QPair<const char *, FlacDecoding>> kDecodings{
    {"one pass", FlacDecoding{2, 0}}, {"two passes of one thread", FlacDecoding{1, 1}}, {"two passes", FlacDecoding::forCores(16)}};

// Decodes the tracks back to back as the muxer reads them; the bytes, or the fault's message.
QPair<QByteArray, QString> decodeAll(const QList<TrackAudio> &tracks, const FlacDecoding &decoding)
{
    // Both the constructor and read() may throw, so both stand inside the try. The text comes back
    // empty on success, and on a fault the bytes are dropped, even those already decoded.
    try {
        ConcatenatedAudio audio(tracks, decoding);
        QByteArray out(audio.totalBytes(), Qt::Uninitialized);
        // An odd piece size crosses every join and block edge at a new place.
        qint64 at = 0;
        while (at < out.size()) {
            // The smaller of the two sizes keeps the last read inside the buffer. 100003 is a
            // multiple of neither 4 nor 6, so pieces end in mid-frame: at 24 bit the first one
            // stops a byte into frame 16667.
            const qint64 got = audio.read(out.data() + at, std::min<qint64>(100003, out.size() - at));
            // A read of nothing ends the loop, which would otherwise spin for ever when less
            // arrives than totalBytes() promised.
            if (got == 0)
                break;
            at += got;
        }
        // Cutting to what arrived makes a short decode fail on its size, instead of comparing
        // uninitialised bytes.
        out.resize(at);
        return {out, QString()};
    } catch (const MuxError &e) {
        // The track number goes into the text so that callers also check which track was blamed.
        return {QByteArray(), QStringLiteral("track %1: %2").arg(e.track()).arg(e.reason())};
    }
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills a table, and the slot of
// the same name without the ending runs once for each row.
class TestMuxFlac : public QObject
{
    Q_OBJECT

private slots:
    void decodesBitExactBesideWav_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<unsigned>("blockSize");
        QTest::newRow("48 kHz 16 bit") << 48000 << 16 << 0u;
        QTest::newRow("48 kHz 24 bit, odd blocks") << 48000 << 24 << 1153u;
        // 16384 is the largest block that FLAC's streamable subset allows, and it allows it only
        // above 48 kHz.
        QTest::newRow("96 kHz 24 bit, large blocks") << 96000 << 24 << 16384u;
    }
    // The expected bytes are the generated PCM of the three tracks end to end. Every decoding must
    // return that exact string, so a frame lost, doubled or swapped at a join fails the row.
    void decodesBitExactBesideWav()
    {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(unsigned, blockSize);
        TempFolder dir;
        // FLAC, WAV, FLAC: a FLAC decoded ahead of its turn joins a WAV without a sample lost.
        const QList<qint64> lengths{rate * 3 + 7, rate / 2 + 1, rate * 2 + 11};
        // At 48 kHz the lengths are 144007, 24001 and 96011 frames, 264019 in all. None is a round
        // number of seconds, so the joins fall away from tidy borders.
        QByteArray expected;
        QList<TrackAudio> tracks;
        for (int i = 0; i < lengths.size(); ++i) {
            // The index is the seed, so two tracks played in the wrong order cannot pass for each
            // other.
            const QByteArray audio = pcm(bits, lengths[i], i);
            expected += audio;
            // Only the middle track is a WAV, which gives one join from FLAC to WAV and one back.
            const bool flac = i != 1;
            WavSpec w;
            w.sampleRate = rate;
            w.bitsPerSample = qint16(bits);
            // The bytes of one stereo frame: 2 * 16 / 8 = 4, or 2 * 24 / 8 = 6.
            w.blockAlign = qint16(2 * bits / 8);
            w.audio = audio;
            const QString path = flac ? dir.write(QStringLiteral("t%1.flac").arg(i), encodeFlac(audio, rate, bits, 2, blockSize))
                                      : dir.write(QStringLiteral("t%1.wav").arg(i), makeWav(w));
            const Result<TrackAudio> info = readTrackAudio(path);
            // The result must be known to be good before it is dereferenced below.
            QVERIFY2(info.ok(), qPrintable(info.error()));
            QCOMPARE(info->isFlac(), flac);
            QCOMPARE(info->frames, lengths[i]);
            // Only FLAC carries an MD5 signature, so the WAV must report none.
            QCOMPARE(info->hasSignature(), flac);
            tracks << *info;
        }
        for (const auto &[name, decoding] : kDecodings) {
            const auto [decoded, error] = decodeAll(tracks, decoding);
            QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(name, error)));
            // A plain comparison with the decoding's name as its message tells which way of
            // decoding failed.
            QVERIFY2(decoded == expected, name);
        }
    }

    // The signature's digest: RFC 1321's own examples, and long input in pieces that cross every
    // block edge, beside Qt's.
    void md5Digests_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("digest");
        QTest::newRow("empty") << QByteArray() << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
        QTest::newRow("a") << QByteArray("a") << QByteArray("0cc175b9c0f1b6a831c399e269772661");
        QTest::newRow("abc") << QByteArray("abc") << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("message digest") << QByteArray("message digest") << QByteArray("f96b697d7cb7938d525a2f31aaf161d0");
        QTest::newRow("a to z") << QByteArray("abcdefghijklmnopqrstuvwxyz") << QByteArray("c3fcd3d76192e4007dfb496cca67e13b");
        QTest::newRow("62 letters and digits")
            << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
            << QByteArray("d174ab98d277d9f5a5611c2c9f419d9f");
        QTest::newRow("80 digits") << QByteArray("1234567890").repeated(8) << QByteArray("57edf4a22be3c955ac49da2e2107b67a");
    }
    void md5Digests()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, digest);
        // First the whole input in one add(), held to the digest in the table. The loop after it
        // checks the same class when input arrives in pieces.
        Md5 whole;
        whole.add(input);
        QCOMPARE(whole.result().toHex(), digest);
        // Lengths about each edge of the padding's block, and long input, in pieces of every size.
        for (const qint64 length : {55, 56, 57, 63, 64, 65, 119, 120, 100003}) {
            // MD5 pads with one byte and an 8-byte length: 55 bytes fill a 64-byte block exactly,
            // 56 need a second. The empty row meets these edges exactly; the other rows shift them
            // by the length of their own input.
            const QByteArray bytes = pcm(16, length).left(length) + input;
            Md5 pieces;
            // The step runs 1, 2, 3 up to 97 and then starts again at 1, so pieces both shorter
            // and longer than a 64-byte block arrive at changing offsets.
            for (qint64 at = 0, step = 1; at < bytes.size(); at += step, step = step % 97 + 1)
                pieces.add(bytes.constData() + at, std::min(step, bytes.size() - at));
            QCOMPARE(pieces.result(), QCryptographicHash::hash(bytes, QCryptographicHash::Md5));
        }
    }

    // Ranges of one decoder, forwards, backwards and across frames, give exactly their samples.
    void decoderRangesJoinExactly()
    {
        // 20000 frames in blocks of 1152 make 17 full blocks and a last one of 416.
        const QByteArray audio = pcm(24, 20000);
        const QByteArray file = encodeFlac(audio, 96000, 24, 2, 1152);
        // Reads from memory in place of a file. The count is cut at the end of the data and is 0
        // beyond it. The lambda refers to file, which must outlive the decoder.
        const WavReadAt readAt = [&](char *buf, qint64 n, qint64 offset) {
            const qint64 take = std::max<qint64>(0, std::min(n, file.size() - offset));
            std::memcpy(buf, file.constData() + offset, size_t(take));
            return take;
        };
        const Result<TrackAudio> info = parseFlacHeader(readAt, file.size(), QStringLiteral("mem.flac"));
        QVERIFY(info.ok());
        FlacDecoder decoder(readAt, file.size(), *info);
        // Each pair is a first frame and an end that is not included. Among them are a single
        // frame, a step back, an empty range, the short last block, and two ranges that match
        // whole blocks.
        const QList<QPair<qint64, qint64>> ranges{{0, 1000}, {1000, 5000}, {5000, 5001}, {3000, 4000}, {4000, 4000},
                                                  {17000, 20000}, {0, 1152}, {1152, 2304}};
        for (const auto &[first, end] : ranges) {
            // One decoder serves all the ranges, so a remnant of the previous range left in its
            // state would show in the next.
            decoder.setRange(first, end);
            // The buffer is new for each range but is not cleared between calls, so next() has to
            // append to it for the comparison to hold.
            QByteArray got;
            Result<qint64> n = decoder.next(got);
            // A count of 0 marks the end of the range, and a failed result also stops the loop;
            // the check after it tells the two apart.
            while (n.ok() && *n > 0)
                n = decoder.next(got);
            QVERIFY2(n.ok(), qPrintable(n.error()));
            // A 24-bit stereo frame has 6 bytes, so the range 5000 to 5001 must give the 6 bytes
            // from offset 30000.
            QVERIFY2(got == audio.mid(first * 6, (end - first) * 6), qPrintable(QStringLiteral("%1-%2").arg(first).arg(end)));
        }
    }

    // Each hostile file gets its one message, from the header check or from the decoding.
    void hostileFilesRefused_data()
    {
        // Each row holds a function that spoils a well-formed file in place, so a row's fault is
        // the only thing wrong with its file.
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QString>("message"); // %1: the path; a trailing "*" matches any rest
        QTest::addColumn<qint64>("frames");   // 10000: one piece; 1000000: decoded in twelve pieces at once
        QTest::newRow("not FLAC") << Edit([](QByteArray &f) { f = makePcmWav(48000, 24, 10000); })
                                  << "header: %1 is not a FLAC file." << qint64(10000);
        QTest::newRow("empty") << Edit([](QByteArray &f) { f.clear(); }) << "header: %1 is not a FLAC file." << qint64(10000);
        // Ten bytes hold the 4-byte mark, the 4-byte block header and just 2 of STREAMINFO's 34
        // bytes.
        QTest::newRow("mark only") << Edit([](QByteArray &f) { f.truncate(10); })
                                   << "header: %1 is not a FLAC file: its STREAMINFO cannot be read." << qint64(10000);
        // The low seven bits of byte 4 are the block's type. STREAMINFO is type 0, so setting the
        // lowest bit makes it type 1, padding, and leaves the last-block flag alone.
        QTest::newRow("first block not STREAMINFO") << Edit([](QByteArray &f) { f[4] = char(f[4] | 1); })
                                                    << "header: %1 is not a FLAC file: its STREAMINFO cannot be read." << qint64(10000);
        // Only the header changes here, the frames are still 48 kHz audio; the refusal must come
        // from the header alone.
        QTest::newRow("44.1 kHz") << Edit([](QByteArray &f) { setStreamInfo(f, 44100, {}, {}, {}); })
                                  << "header: %1 is sampled at 44100 Hz; only 48 kHz and 96 kHz can go on the disc." << qint64(10000);
        QTest::newRow("mono") << Edit([](QByteArray &f) { setStreamInfo(f, {}, 1, {}, {}); })
                              << "header: %1 has 1 channels; only stereo can go on the disc." << qint64(10000);
        QTest::newRow("20 bit") << Edit([](QByteArray &f) { setStreamInfo(f, {}, {}, 20, {}); })
                                << "header: %1 has 20-bit samples; only 16 and 24 bit can go on the disc." << qint64(10000);
        // In FLAC a total of 0 means that the length is unknown.
        QTest::newRow("no length") << Edit([](QByteArray &f) { setStreamInfo(f, {}, {}, {}, 0); })
                                   << "header: %1 does not tell its length: its STREAMINFO counts no sample frames." << qint64(10000);
        // Flipping a bit with XOR changes the byte whatever it held, where writing a fixed value
        // might by chance change nothing.
        QTest::newRow("signature damaged") << Edit([](QByteArray &f) { f[kFlacMd5Offset + 5] = char(f[kFlacMd5Offset + 5] ^ 0x10); })
                                           << "decode: track 1: %1 decodes, but its audio does not match the file's own "
                                              "MD5 signature: the file is damaged." << qint64(10000);
        QTest::newRow("tells more than it holds") << Edit([](QByteArray &f) { setStreamInfo(f, {}, {}, {}, 15000); })
                                                  << "decode: track 1: %1 is cut short: its STREAMINFO tells 15000 sample "
                                                     "frames, the file holds 10000." << qint64(10000);
        QTest::newRow("holds more than it tells") << Edit([](QByteArray &f) { setStreamInfo(f, {}, {}, {}, 9000); })
                                                  << "decode: track 1: %1 holds more audio than the 9000 sample frames its "
                                                     "STREAMINFO tells." << qint64(10000);
        // How many whole frames survive the cut depends on the encoder's output, so the number is
        // left to the wildcard.
        QTest::newRow("cut short") << Edit([](QByteArray &f) { f.truncate(f.size() * 3 / 5); })
                                   << "decode: track 1: %1 is cut short: its STREAMINFO tells 10000 sample frames, the "
                                      "file holds *" << qint64(10000);
        // A FLAC frame ends in a CRC-16 over its contents, which catches any single flipped bit.
        QTest::newRow("a frame spoilt") << Edit([](QByteArray &f) { f[f.size() / 2] = char(f[f.size() / 2] ^ 0x01); })
                                        << "decode: track 1: %1 is damaged: after sample frame *" << qint64(10000);
        // A block that claims 16 MiB past the end of the file, after STREAMINFO.
        QTest::newRow("metadata block past the end") << Edit([](QByteArray &f) {
            // Clearing the top bit says that more metadata follows STREAMINFO, which ends at 4 + 4
            // + 34 = 42. The block put in there is marked as the last, of type 2, and claims
            // 0xFFFFFF bytes, so it swallows all the audio and no frame is left.
            f[4] = char(f[4] & 0x7F);
            f.insert(42, QByteArray("\x82\xFF\xFF\xFF", 4));
        }) << "decode: track 1: %1 is cut short: its STREAMINFO tells 10000 sample frames, the file holds 0." << qint64(10000);
            // Later pieces, decoded beside the first, are told in their turn.
        QTest::newRow("long: signature damaged") << Edit([](QByteArray &f) { f[kFlacMd5Offset] = char(f[kFlacMd5Offset] ^ 1); })
                                                 << "decode: track 1: %1 decodes, but its audio does not match the file's "
                                                    "own MD5 signature: the file is damaged."
                                                 << qint64(1000000);
        QTest::newRow("long: cut short") << Edit([](QByteArray &f) { f.truncate(f.size() * 3 / 5); })
                                         << "decode: track 1: %1 is cut short: its STREAMINFO tells 1000000 sample frames, "
                                            "the file holds *"
                                         << qint64(1000000);
        // Noise packs about evenly, so four fifths of the way in lies near frame 800000, well
        // behind the first piece.
        QTest::newRow("long: a frame spoilt") << Edit([](QByteArray &f) { f[f.size() * 4 / 5] = char(f[f.size() * 4 / 5] ^ 0x01); })
                                              << "decode: track 1: %1 is damaged: after sample frame *" << qint64(1000000);
    }

    // Runs the header check once, then the decoding in each of the ways if the header passed. The
    // prefix "header: " or "decode: " is part of the comparison, so a fault found at the wrong
    // stage fails too.
    void hostileFilesRefused()
    {
        QFETCH(Edit, edit);
        QFETCH(QString, message);
        QFETCH(qint64, frames);
        TempFolder dir;
        QByteArray file = encodeFlac(pcm(24, frames), 48000, 24, 2, 1152);
        edit(file);
        const QString path = dir.write("bad.flac", file);
        const Result<TrackAudio> info = readTrackAudio(path);
        const QString expected = message.arg(path);
        // Each way of decoding tells the same fault.
        for (const auto &[name, decoding] : kDecodings) {
            // If a spoilt file decodes without complaint, the text is just "decode: ", which
            // matches no row.
            const QString said = info ? QStringLiteral("decode: ") + decodeAll({*info}, decoding).second
                                      : QStringLiteral("header: ") + info.error();
            // With a wildcard, the text before the star must match and the message must still end
            // in a full stop, so a message broken off is not accepted.
            const bool same = expected.endsWith(QLatin1Char('*'))
                                  ? said.startsWith(expected.chopped(1)) && said.endsWith(QLatin1Char('.'))
                                  : said == expected;
            QVERIFY2(same, qPrintable(QStringLiteral("%1: %2").arg(name, said)));
        }
    }

    // A file without a signature is still accepted: its audio must come out exact, with no
    // complaint about a check that cannot be made.
    void withoutSignatureDecodes()
    {
        TempFolder dir;
        const QByteArray audio = pcm(16, 4801);
        QByteArray file = encodeFlac(audio, 48000, 16);
        // Sixteen zero bytes are FLAC's way of saying that no signature was computed. The length
        // stays the same, so nothing after them moves.
        file.replace(kFlacMd5Offset, 16, QByteArray(16, '\0'));
        const Result<TrackAudio> info = readTrackAudio(dir.write("plain.flac", file));
        QVERIFY2(info.ok(), qPrintable(info.error()));
        QVERIFY(!info->hasSignature());
        for (const auto &[name, decoding] : kDecodings) {
            const auto [decoded, error] = decodeAll({*info}, decoding);
            QVERIFY2(error.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(name, error)));
            QVERIFY2(decoded == audio, name);
        }
    }

    // One audio format per title, told before any file is read; the track of each kind named.
    void oneFormatPerTitle_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("message");
        // WAV and FLAC count as one kind, so track 2 passes and track 3 is the first to disagree
        // with track 1.
        QTest::newRow("WAV and AC-3") << QStringList{"a.wav", "b.flac", "c.ac3"}
                                      << "Track 1 (a) is LPCM (WAV or FLAC) and track 3 (c) is Dolby Digital (AC-3); one "
                                         "disc title carries one audio format.";
        // The capital extension must be recognised as well; with no file on disk, the name is all
        // there is to judge by.
        QTest::newRow("DTS and FLAC") << QStringList{"a.DTS", "b.flac"}
                                      << "Track 1 (a) is DTS and track 2 (b) is LPCM (WAV or FLAC); one disc title "
                                         "carries one audio format.";
        QTest::newRow("AC-3 and DTS") << QStringList{"a.ac3", "b.ac3", "c.dts"}
                                      << "Track 1 (a) is Dolby Digital (AC-3) and track 3 (c) is DTS; one disc title "
                                         "carries one audio format.";
        // Here the kinds agree, so the check goes on to the files and stops at the first one
        // missing.
        QTest::newRow("all AC-3: each file is read") << QStringList{"a.ac3", "b.ac3"}
                                                     << "Track 1 (a): the file %1/a.ac3 is missing.";
    }
    void oneFormatPerTitle()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, message);
        TempFolder dir;
        // The picture does exist, so the absent audio files are the only ones that could be
        // reported missing.
        const QString picture = dir.write("p.bmp", plainBmp(720, 576, 0x102030));
        QList<ScriptTrack> tracks;
        // The title is the file name without its extension, which is the "(a)" or "(c)" in the
        // expected messages.
        for (const QString &f : files)
            tracks << ScriptTrack{QFileInfo(f).completeBaseName(), dir.file(f), picture, QString(), 4};
        const ScriptParse script = parseScript(muxScript(dir.path() + "/VIDEO_TS", true, tracks));
        QVERIFY2(script.ok(), qPrintable(script.error().text()));
        // No track file exists: the refusal comes before any is opened.
        const PlanCheck plan = checkPlan(*script);
        QVERIFY(!plan.ok());
        // Only the last row has a place for the folder; calling arg() on a text without one makes
        // Qt print a warning.
        QCOMPARE(plan.error(), message.contains("%1") ? message.arg(dir.path()) : message);
    }

    // WAV and FLAC of one format share an album; of two formats they do not.
    void wavAndFlacFormats()
    {
        TempFolder dir;
        const QString picture = dir.write("p.bmp", plainBmp(720, 576, 0x102030));
        const QString wav = dir.write("a.wav", makePcmWav(48000, 24, 48000));
        const QString same = dir.write("b.flac", encodeFlac(pcm(24, 48000), 48000, 24));
        // 96000 frames at 96 kHz last one second, as do the 48000 at 48 kHz, so the rate is what
        // sets this track apart.
        const QString other = dir.write("c.flac", encodeFlac(pcm(24, 96000), 96000, 24));
        // Track 1 stays the WAV and only the second file varies. The parsed script is dereferenced
        // unchecked, so it must be well formed.
        auto plan = [&](const QString &second) {
            const QList<ScriptTrack> tracks{{"a", wav, picture, QString(), 4}, {"b", second, picture, QString(), 4}};
            return checkPlan(*parseScript(muxScript(dir.path() + "/VIDEO_TS", true, tracks)));
        };
        const PlanCheck shared = plan(same);
        QVERIFY2(shared.ok(), qPrintable(shared.error()));
        QVERIFY(shared->tracks[1].audio.isFlac());
        QCOMPARE(plan(other).error(), QStringLiteral("Track 2 (b) is 96 kHz 24-bit stereo but track 1 is 48 kHz 24-bit "
                                                     "stereo; all tracks of a disc need the same format."));
    }

    // A FLAC album builds and verifies; the disc plays exactly the decoded audio, and the summary says
    // what that proves. A track without a signature is noted.
    void flacAlbumBuildsAndVerifies()
    {
        // FLAC, WAV and FLAC, the last with its signature blanked. The first has 192001 frames, an
        // odd number, so the second track begins in the middle of a 24-bit pair.
        Album album(96000, 24, true, {{96000 * 2 + 1, {}, true}, {48000 * 3, {}, false}, {96000 + 5, {}, true, [](QByteArray &f) {
                                           f.replace(kFlacMd5Offset, 16, QByteArray(16, '\0'));
                                       }}});
        const QString error = album.build(true);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // The WAV is not counted and the track without a signature is not claimed as proven, hence
        // 1 of 2.
        QVERIFY(album.outcome.checks.contains(QStringLiteral(
            "1 of the 2 FLAC tracks decoded to the audio their own MD5 signatures describe, so for them the disc's audio "
            "is proven equal to the masters themselves.")));
        QVERIFY(album.outcome.notes.contains(
            QStringLiteral("Track 3 (Part 3): the FLAC file %1 has no MD5 signature; its decoded audio could not be "
                           "checked against the master.")
                .arg(album.plan.tracks[2].audio.path)));
        const Walk walk = walkDisc(album.destination);
        QVERIFY2(walk.error.isEmpty(), qPrintable(walk.error));
        QByteArray expected = album.signal;
        // 24-bit audio is held in pairs of frames, so an odd total gains one silent frame of 6
        // bytes: 7 frames, 42 bytes, would become 8 frames, 48 bytes.
        if ((expected.size() / 6) % 2)
            expected += QByteArray(6, '\0'); // the last 24-bit pair completed with zeros
        // Sizes are compared first because a mismatch there prints both numbers, while the
        // comparison of the bytes can only say that it failed.
        QCOMPARE(walk.audio.size(), expected.size());
        QVERIFY(walk.audio == expected);
    }

    // An MD5 can be judged only once a track's last byte is decoded, so this fault comes up late,
    // after a good first track. The build must still fail, name track 2 and leave nothing at the
    // destination.
    void damagedSignatureStopsTheBuild()
    {
        Album album(48000, 16, true, {{48000 * 2, {}, true}, {48000 * 2, {}, true, [](QByteArray &f) {
                                           f[kFlacMd5Offset] = char(f[kFlacMd5Offset] ^ 0x80);
                                       }}});
        QVERIFY(!album.build(true).isEmpty());
        QCOMPARE(album.outcome.error,
                 QStringLiteral("Track 2 (Part 2): %1 decodes, but its audio does not match the file's own MD5 "
                                "signature: the file is damaged.")
                     .arg(album.plan.tracks[1].audio.path));
        QVERIFY(!QFileInfo::exists(album.destination));
    }
};

// Supplies main() and runs the slots. The .moc file must be included after it because a class with
// Q_OBJECT is declared in a .cpp file, and its generated code needs the full declaration.
QTEST_MAIN(TestMuxFlac)
#include "test_mux_flac.moc"
