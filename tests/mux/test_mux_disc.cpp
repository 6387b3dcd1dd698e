#include "mux/stream/lpcm.h"
#include "mux/input/album_plan.h"
#include "mux/run/disc_run.h"
#include "mux/app/disc_size_bar.h"
#include "mux/app/progress_window.h"
#include "mux/app/text_progress.h"

#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"
#include "mux/check/dvdread_handle.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

#include <cstdarg>
#include <mutex>

using namespace corvala::mux;
using corvala::test::ScriptTrack;
using corvala::test::TempFolder;
using corvala::test::muxProgram;

namespace {

// Keeps the text of the steps and, when cancelOn and control are both set, cancels the run from
// inside the step whose text contains cancelOn. This ties the cancel to a point in the work
// instead of to a time.
struct Recorder : DiscRunObserver
{
    void step(const QString &text) override
    {
        // The lock keeps the list whole should steps be reported from more than one thread.
        std::lock_guard lock(mutex);
        steps << text;
        // The size test is needed because every text contains the empty string: without it, a
        // recorder with a control but no cancelOn would cancel at the first step.
        if (cancelOn.size() && text.contains(cancelOn) && control)
            control->cancel();
    }
    std::mutex mutex;
    QStringList steps;
    QString cancelOn;
    // Borrowed, not owned: it must stay alive until the run has returned.
    RunControl *control = nullptr;
};

// A layout of three tracks: 8 s with a subtitle, 2 s of another picture size, 3 s with a subtitle.
struct Layout
{
    TempFolder dir;
    // Only the path is set here; the folder itself is not made, so a test that wants an older disc
    // in place has to create it.
    QString destination;
    // The source files as they were written, header included. They stay in memory, so the sound
    // can be compared even when a test removes a file.
    QList<QByteArray> wavs;
    AlbumPlan plan;

    Layout(int rate, int bits, bool pal, int colour1 = 2, int colour3 = 15)
    {
        const int h = pal ? 576 : 480;
        destination = dir.path() + "/disc/Video_ts";
        // The odd 1, 2 and 3 sample frames keep the tracks from ending on a round boundary. At 48
        // kHz track 1 has 384001 frames: one more than 4800 LPCM frames of 80 samples, and an odd
        // number where a 24-bit group holds two. The join to track 2 thus falls inside a frame and
        // inside a group, and nothing may be padded there.
        const qint64 frames[3] = {qint64(rate) * 8 + 1, qint64(rate) * 2 + 2, qint64(rate) * 3 + 3};
        QList<ScriptTrack> tracks;
        for (int i = 0; i < 3; ++i) {
            wavs << corvala::test::makePcmWav(rate, bits, frames[i]);
            ScriptTrack t;
            t.name = QStringLiteral("Piece %1").arg(i + 1);
            t.wav = dir.write(QStringLiteral("piece%1.wav").arg(i + 1), wavs.last());
            t.picture = i == 1 ? dir.write("wide.bmp", corvala::test::plainBmp(800, 300, 0x806040))
                               : dir.write("still.bmp", corvala::test::plainBmp(720, h, 0x304880));
            // Track 2 has no subtitle, so the disc test can also see that its cell holds no
            // subtitle packet.
            if (i != 1) {
                t.subtitle = dir.write(QStringLiteral("subpict%1.bmp").arg(i + 1), corvala::test::subtitleBmp(720, h));
                t.colour = i == 0 ? colour1 : colour3;
            }
            tracks << t;
        }
        dir.write("progettobatch.96k", corvala::test::muxScript(destination, pal, tracks));
        // A bad plan ends the whole program below. A QVERIFY would merely return from this
        // constructor, and the test would go on with an empty plan.
        const PlanCheck check = loadPlan(dir.file("progettobatch.96k"));
        if (!check.ok())
            qFatal("%s", qPrintable(check.error()));
        plan = *check;
    }
};

// One line for each file or folder below the given one: its path and the first 32 bytes as 64 hex
// digits. That covers the short texts the failure test writes, of 13 and 4 bytes. Folders have a
// path only, and a folder that does not exist gives an empty list.
QStringList snapshot(const QString &folder)
{
    QStringList out;
    // Hidden and system entries are included so that a work folder left behind would show even
    // under a dotted name.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        QFile f(p);
        QByteArray content;
        if (QFileInfo(p).isFile() && f.open(QIODevice::ReadOnly))
            content = f.readAll();
        out << p + " " + QString::fromLatin1(content.toHex().left(64));
    }
    // The iterator promises no order, so two equal folders could otherwise give different lists.
    out.sort();
    return out;
}

// A stand-in for a tool that does first (a shell command), then says it fails and exits with status.
QString fakeTool(const TempFolder &dir, const QString &name, int status, const QString &first = {})
{
    // Each arg() fills the lowest marker still open, so name, status and command must come in this
    // order. The command is last, so a percent sign with a digit in it is not taken for a marker.
    // With no command the line stays empty and the script fails at once.
    return corvala::test::writeProgram(dir, name,
                                       QStringLiteral("#!/bin/sh\n%3\necho \"ERR: %1 stand-in fails\" >&2\nexit %2\n")
                                           .arg(name)
                                           .arg(status)
                                           .arg(first)
                                           .toLatin1());
}

// Appends the LPCM bytes of the packs in [first, last] of the title VOBs to lpcm (the title's audio so
// far), with their packets checked on the way.
void cellLpcm(dvd_file_t *vobs, uint32_t first, uint32_t last, int group, int frameBytes, int *spuPackets, QByteArray &lpcm)
{
    std::vector<uchar> buf(2048);
    for (uint32_t s = first; s <= last; ++s) {
        if (DVDReadBlocks(vobs, int(s), 1, buf.data()) != 1)
            qFatal("sector %u unreadable", s);
        const uchar *p = buf.data();
        // An MPEG-2 pack header has 14 bytes, and the low three bits of its last byte give the
        // number of stuffing bytes that follow.
        int at = 14 + (p[13] & 7);
        // Goes from packet to packet as long as a 00 00 01 start code is found. Packets of other
        // kinds, such as video or padding, are stepped over by their length.
        while (at + 6 <= 2048 && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1) {
            const int id = p[at + 3], len = (p[at + 4] << 8) | p[at + 5];
            if (id == 0xBD) {
                // Byte 8 of the packet gives the length of the optional header, so the body starts
                // 9 bytes plus that length in. For a packet at byte 14 with length 2028 and 10
                // optional bytes, the body starts at 33 and n is 2048 - 33 = 2015.
                const uchar *body = p + at + 9 + p[at + 8];
                const int n = at + 6 + len - int(body - p);
                // Sub-stream ids 0x20 to 0x3F are subtitles; they are counted here and their
                // content is left alone.
                if (body[0] >= 0x20 && body[0] < 0x40)
                    ++*spuPackets;
                if (body[0] == 0xA0) {
                    // The LPCM header takes 7 bytes: the id, the frame count, a two-byte pointer
                    // and three more. The rest must be whole sample groups: of 2015 bytes 2008
                    // remain, which is 502 groups of 4.
                    const int payload = n - 7;
                    if (payload % group != 0)
                        qFatal("LPCM packet of %d bytes", payload);
                    // The position is counted over the whole title, not per cell, because LPCM
                    // frames run on across chapters. The caller must therefore pass the cells in
                    // order with the same lpcm array.
                    const qint64 pos = lpcm.size();
                    // Rounding up gives the first frame that starts at or after this packet's
                    // first byte; a frame begun in an earlier packet is not counted again.
                    const qint64 f0 = (pos + frameBytes - 1) / frameBytes;
                    // The number of frames that start inside the payload. With 320-byte frames and
                    // payloads of 2008 bytes, the first packet has frames 0 to 6, so 7. The second
                    // starts at 2008 with frame 7 and has 13 - 7 = 6.
                    const int count = int((pos + payload + frameBytes - 1) / frameBytes - f0);
                    // The pointer counts from its own last byte, so a frame at the very start of
                    // the payload gives 4. In the second packet of the example, frame 7 starts at
                    // 2240, which gives 4 + 2240 - 2008 = 236. A packet in which no frame starts
                    // must have 0.
                    const int pointer = (body[2] << 8) | body[3];
                    if (body[1] != count || pointer != (count ? int(4 + f0 * frameBytes - pos) : 0))
                        qFatal("LPCM header (%d, %d) does not match its payload", body[1], pointer);
                    // Appended after the header test, because pos is taken from the length of lpcm
                    // before this packet.
                    lpcm.append(reinterpret_cast<const char *>(body + 7), payload);
                }
            }
            // The length field does not count the 6 bytes up to and including itself.
            at += 6 + len;
        }
    }
}

// LPCM back to little-endian WAV order.
QByteArray toWavOrder(const QByteArray &lpcm, int bits)
{
    QByteArray out(lpcm.size(), '\0');
    // The smallest unit that can be turned back alone: one stereo pair of 4 bytes at 16 bits, or
    // two stereo pairs of 12 bytes at 24 bits. An incomplete group at the end would stay zero in
    // the output.
    const int group = bits == 16 ? 4 : 12;
    for (qsizetype g = 0; g + group <= lpcm.size(); g += group) {
        const char *in = lpcm.constData() + g;
        char *o = out.data() + g;
        if (bits == 16) {
            o[0] = in[1]; o[1] = in[0]; o[2] = in[3]; o[3] = in[2];
        } else {
            // A 24-bit group holds the upper two bytes of its four samples first, high byte before
            // middle, and then the four low bytes. For s = 1 these are bytes 2, 3 and 9, which go
            // to places 5, 4 and 3 of the output.
            for (int s = 0; s < 4; ++s) {
                o[3 * s + 2] = in[2 * s];
                o[3 * s + 1] = in[2 * s + 1];
                o[3 * s] = in[8 + s];
            }
        }
    }
    return out;
}

// Share of the subtitle's blocks (as drawn by subtitleBmp) whose pixels are near rgb.
double blockShare(const QImage &frame, quint32 rgb)
{
    // The blocks follow the height of the picture: top is 344 for 576 lines and 280 for 480.
    const int top = frame.height() * 2 / 3 - 40;
    int near = 0, all = 0;
    for (int y = top + 6; y < top + 74; ++y)
        for (int x = 276; x < 484; ++x) {
            // The blocks repeat every 80 pixels, and the part between them is left out. The
            // columns that count are 276 to 323, 350 to 403 and 430 to 483.
            if ((x - 270) % 80 >= 54)
                continue;
            const QColor c = frame.pixelColor(x, y);
            const int dr = c.red() - int(rgb >> 16 & 0xFF), dg = c.green() - int(rgb >> 8 & 0xFF),
                      db = c.blue() - int(rgb & 0xFF);
            ++all;
            // The colours have passed through video coding, so a squared distance below 2025
            // counts as near. Being 25 off in each channel gives 1875 and passes; 30 off gives
            // 2700 and does not.
            if (dr * dr + dg * dg + db * db < 45 * 45)
                ++near;
        }
    return all ? double(near) / all : 0.0;
}

// Draws the first subtitle stream over the picture and returns the frame at the given time. The
// palette is taken from the IFO, since the VOB carries only colour numbers, and the large probe
// sizes let ffmpeg find a subtitle stream that begins late. As -ss comes after the input, decoding
// starts at the beginning, so a subtitle that came up earlier is still on the frame.
QImage frameAt(const QString &videoTs, double seconds)
{
    TempFolder out;
    const QString png = out.file("frame.png");
    QProcess ff;
    ff.start("ffmpeg", {"-nostdin", "-v", "error", "-y", "-probesize", "50M", "-analyzeduration", "20M", "-ifo_palette",
                        videoTs + "/VTS_01_0.IFO", "-i", videoTs + "/VTS_01_1.VOB", "-filter_complex",
                        "[0:v][0:s]overlay[o]", "-map", "[o]", "-ss", QString::number(seconds), "-frames:v", "1", png});
    // A failure is only a warning here. If no PNG was written the image is null, and the caller's
    // size check fails on it.
    if (!ff.waitForFinished(60000) || ff.exitCode() != 0)
        qWarning("ffmpeg: %s", ff.readAllStandardError().constData());
    return QImage(png);
}

} // namespace

// Each slot makes its own Layout or temporary folder, so no test depends on what another has left
// behind.
class TestMuxDisc : public QObject
{
    Q_OBJECT

private slots:
    void buildsAVerifiedDisc_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("pal");
        QTest::addColumn<int>("colour"); // code of track 1's subtitle
        QTest::addColumn<quint32>("rgb");
        // The rows pair the three sound formats with both video standards. Each takes another
        // colour code for track 1's subtitle, together with the RGB value that must be seen on the
        // decoded picture.
        QTest::newRow("48/16 PAL") << 48000 << 16 << true << 2 << 0xFF0000u;
        QTest::newRow("48/16 NTSC") << 48000 << 16 << false << 5 << 0x00FF00u;
        QTest::newRow("48/24 PAL") << 48000 << 24 << true << 15 << 0xFF8000u;
        QTest::newRow("48/24 NTSC") << 48000 << 24 << false << 4 << 0xFFFFFFu;
        QTest::newRow("96/24 PAL") << 96000 << 24 << true << 6 << 0xFF00FFu;
        QTest::newRow("96/24 NTSC") << 96000 << 24 << false << 13 << 0xDE00FFu; // a palette entry
    }

    void buildsAVerifiedDisc()
    {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(bool, pal);
        QFETCH(int, colour);
        QFETCH(quint32, rgb);
        Layout layout(rate, bits, pal, colour);
        Recorder rec;
        RunControl control;
        const DiscRunOutcome out = runDisc(layout.plan, DiscRunOptions{.helper = muxProgram()}, rec, control);
        QVERIFY2(out.ok, qPrintable(out.error + "\n" + out.toolOutput.join('\n')));
        QVERIFY(out.checks.join(" ").contains("equals the 3 tracks back"));
        // The complete list is compared, so a missing file and an extra one both fail.
        QCOMPARE(QDir(layout.destination).entryList(QDir::Files),
                 QStringList({"VIDEO_TS.BUP", "VIDEO_TS.IFO", "VTS_01_0.BUP", "VTS_01_0.IFO", "VTS_01_1.VOB"}));
        QCOMPARE(QDir(layout.dir.path() + "/disc").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({"Video_ts"})); // the work folder is gone

        // libdvdread's view of the disc.
        DvdPtr disc = openDvd(layout.destination);
        dvd_reader_t *dvd = disc.get();
        QVERIFY(dvd);
        // Number 0 opens the disc's own VIDEO_TS.IFO; the 1 further down opens title set 1.
        ifo_handle_t *vmg = ifoOpen(dvd, 0);
        QVERIFY(vmg);
        QCOMPARE(int(vmg->tt_srpt->nr_of_srpts), 1);
        QCOMPARE(int(vmg->tt_srpt->title[0].nr_of_ptts), 3);
        ifo_handle_t *vts = ifoOpen(dvd, 1);
        QVERIFY(vts);
        // The program chain belongs to vts, so vts may be closed only after the last use of pgc in
        // the loop below.
        const pgc_t *pgc = vts->vts_pgcit->pgci_srp[0].pgc;
        QCOMPARE(int(pgc->nr_of_programs), 3);
        QCOMPARE(int(pgc->nr_of_cells), 3);
        const audio_attr_t &a = vts->vtsi_mat->vts_audio_attr[0];
        QCOMPARE(int(vts->vtsi_mat->nr_of_vts_audio_streams), 1);
        QCOMPARE(int(a.audio_format), 4); // LPCM
        // The attributes hold codes, not amounts: quantization 0 is 16 bits and 2 is 24, and
        // sample frequency 0 is 48 kHz and 1 is 96. The channels field holds the count less one,
        // so 1 means stereo.
        QCOMPARE(int(a.quantization), bits == 16 ? 0 : 2);
        QCOMPARE(int(a.sample_frequency), rate == 96000 ? 1 : 0);
        QCOMPARE(int(a.channels), 1);
        QCOMPARE(int(vts->vtsi_mat->nr_of_vts_subp_streams), 1);
        QCOMPARE(int(vts->vtsi_mat->vts_video_attr.video_format), pal ? 1 : 0);
        const double fps = pal ? 25.0 : 30000.0 / 1001.0;
        dvd_file_t *vobs = DVDOpenFile(dvd, 1, DVD_READ_TITLE_VOBS);
        QVERIFY(vobs);
        QByteArray lpcm, source;
        for (int i = 0; i < 3; ++i) {
            const cell_playback_t &cell = pgc->cell_playback[i];
            // DVD times are binary coded decimal: 0x25 is 2 * 10 + 5 = 25 and not 37. In the frame
            // byte the top two bits hold the frame rate, so they are masked off first.
            auto bcd = [](uint8_t v) { return (v >> 4) * 10 + (v & 15); };
            const dvd_time_t &t = cell.playback_time;
            const double len = bcd(t.hour) * 3600 + bcd(t.minute) * 60 + bcd(t.second) + bcd(t.frame_u & 0x3F) / fps;
            // The WAV header takes 44 bytes, and a stereo sample frame bits / 4: 4 bytes at 16
            // bits, 6 at 24.
            const qint64 frames = (layout.wavs[i].size() - 44) / (bits / 4);
            // A cell's time counts whole video frames while the tracks end between them, so it may
            // differ from the sound by up to one frame, 0.04 s for PAL. The tiny addition absorbs
            // rounding.
            QVERIFY2(qAbs(len - double(frames) / rate) <= 1.0 / fps + 1e-6, qPrintable(QString::number(len)));
            // The first cell has nothing before it to join; the later ones must follow without a
            // break.
            QCOMPARE(bool(cell.seamless_play), i > 0);
            int spu = 0;
            // An LPCM frame is 1/600 s, so its size is rate / 600 samples of bits / 4 bytes: 80 *
            // 4 = 320 at 48/16 and 160 * 6 = 960 at 96/24. All three cells append to the same
            // lpcm.
            cellLpcm(vobs, cell.first_sector, cell.last_sector, bits == 16 ? 4 : 12, rate / 600 * bits / 4, &spu, lpcm);
            QCOMPARE(spu > 0, i != 1);
            source += layout.wavs[i].mid(44);
        }
        // Bit-exact audio over the whole title; only its last 24-bit group is completed with zeros.
        if (bits == 24 && (source.size() / 6) % 2)
            source += QByteArray(6, '\0');
        // Comparing the lengths first gives a readable message when sound is lost or added; the
        // content is then tested as one block, in WAV order.
        QCOMPARE(lpcm.size(), source.size());
        QVERIFY(toWavOrder(lpcm, bits) == source);
        DVDCloseFile(vobs);
        // The open file and both IFO handles depend on the reader, so they are closed before it is
        // released.
        ifoClose(vts);
        ifoClose(vmg);
        disc.reset();

        // Chapter 1 shows its subtitle in its colour from 1 s to 6 s, then the bare picture.
        const QImage at3 = frameAt(layout.destination, 3.0);
        const QImage at7 = frameAt(layout.destination, 7.0);
        // Set the variable to an existing folder to keep both frames and look at them after a
        // failure.
        if (qEnvironmentVariableIsSet("MUX_TEST_FRAMES")) {
            at3.save(qEnvironmentVariable("MUX_TEST_FRAMES") + "/at3.png");
            at7.save(qEnvironmentVariable("MUX_TEST_FRAMES") + "/at7.png");
        }
        QCOMPARE(at3.size(), QSize(720, pal ? 576 : 480));
        QVERIFY2(blockShare(at3, rgb) > 0.8, qPrintable(QString::number(blockShare(at3, rgb))));
        QVERIFY2(blockShare(at7, rgb) < 0.05, qPrintable(QString::number(blockShare(at7, rgb))));
        // Where the subtitle has gone, the still picture's own colour must be back. This tells a
        // bare picture from a black one, which would also pass the test before.
        QVERIFY(blockShare(at7, 0x304880) > 0.8);
    }

    void failuresLeaveTheDestinationAlone_data()
    {
        QTest::addColumn<QString>("fail");        // what goes wrong
        QTest::addColumn<bool>("existing");       // destination exists beforehand
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("words");
        // However dvdauthor's end is noticed (the pipe to it broken, or its status after the whole title),
        // it is told the same way. The title is more than the pipe holds.
        const QString ended = "dvdauthor could not author the disc (exit status 1).";
        QTest::newRow("dvdauthor fails at once") << "dvdauthor" << true << "dvdauthor" << ended;
        QTest::newRow("dvdauthor fails after part of the title") << "dvdauthor:head -c 65536 >/dev/null" << true
                                                                 << "dvdauthor" << ended;
        QTest::newRow("dvdauthor fails after the whole title") << "dvdauthor:cat >/dev/null" << true << "dvdauthor"
                                                               << ended;
        QTest::newRow("ffmpeg fails") << "ffmpeg" << false << "ffmpeg" << "Track 1 (Piece 1): ffmpeg";
        QTest::newRow("a WAV goes missing") << "wav" << true << "" << "piece2.wav";
        QTest::newRow("cancelled") << "cancel" << true << "" << "cancelled";
    }

    void failuresLeaveTheDestinationAlone()
    {
        QFETCH(QString, fail);
        QFETCH(bool, existing);
        QFETCH(QString, tool);
        QFETCH(QString, words);
        Layout layout(48000, 16, true);
        if (existing) {
            QDir().mkpath(layout.destination);
            layout.dir.write("disc/Video_ts/VIDEO_TS.IFO", "an older disc");
            layout.dir.write("disc/Video_ts/notes.txt", "mine");
        }
        // The parent folder is compared, not just the destination, so that a work folder left
        // beside it is noticed too.
        const QString parent = layout.dir.path() + "/disc";
        const QStringList before = snapshot(parent);
        DiscRunOptions options;
        options.helper = muxProgram();
        TempFolder tools;
        if (fail.startsWith("dvdauthor"))
            options.dvdauthor = fakeTool(tools, "dvdauthor", 1, fail.section(':', 1));
        if (fail == "ffmpeg")
            options.ffmpeg = fakeTool(tools, "ffmpeg", 1);
        // The plan has been loaded by now, so the loss comes up during the run and not as a plan
        // error.
        if (fail == "wav")
            QFile::remove(layout.dir.file("piece2.wav"));
        Recorder rec;
        RunControl control;
        if (fail == "cancel") {
            rec.cancelOn = "Multiplexing the title";
            rec.control = &control;
        }
        const DiscRunOutcome out = runDisc(layout.plan, options, rec, control);
        QVERIFY(!out.ok);
        QCOMPARE(out.cancelled, fail == "cancel");
        // For dvdauthor the whole message must match, which shows that a broken pipe and a bad
        // exit status are told in the same words. The other rows look for a part of the text.
        if (tool == "dvdauthor")
            QCOMPARE(out.error, words);
        else
            QVERIFY2(out.error.contains(words), qPrintable(out.error));
        QCOMPARE(out.tool, tool);
        if (!tool.isEmpty())
            QVERIFY2(out.toolOutput.join('\n').contains("stand-in fails"), qPrintable(out.toolOutput.join('\n')));
        QCOMPARE(snapshot(parent), before);
        // A missing folder and an empty one give the same snapshot, so this extra test is needed
        // to see that no empty parent was left.
        if (!existing)
            QVERIFY(!QFileInfo::exists(parent));
    }

    // Stale disc files of an earlier, longer build are replaced; other files stay.
    void replacesAnEarlierDisc()
    {
        Layout layout(48000, 16, true);
        // Keeps the second track alone, 2 s and without a subtitle, and numbers it 1 so that the
        // shortened plan still counts from 1.
        layout.plan.tracks = layout.plan.tracks.mid(1, 1);
        layout.plan.tracks[0].number = 1;
        layout.dir.write("disc/Video_ts/VTS_01_2.VOB", "old");
        layout.dir.write("disc/Video_ts/VTS_02_0.IFO", "old");
        layout.dir.write("disc/Video_ts/cover.jpg", "mine");
        Recorder rec;
        RunControl control;
        const DiscRunOutcome out = runDisc(layout.plan, DiscRunOptions{.helper = muxProgram()}, rec, control);
        QVERIFY2(out.ok, qPrintable(out.error));
        // QDir sorts by name without regard to case, which is why cover.jpg comes first here. The
        // stale VTS_01_2.VOB and VTS_02_0.IFO must be missing from the list.
        QCOMPARE(QDir(layout.destination).entryList(QDir::Files),
                 QStringList({"cover.jpg", "VIDEO_TS.BUP", "VIDEO_TS.IFO", "VTS_01_0.BUP", "VTS_01_0.IFO", "VTS_01_1.VOB"}));
    }

    void windowBuildsAndSummarises()
    {
        Layout layout(48000, 16, false);
        layout.plan.tracks = layout.plan.tracks.mid(1, 1);
        layout.plan.tracks[0].number = 1;
        ProgressWindow window(PlanCheck(layout.plan), DiscRunOptions{.helper = muxProgram()});
        window.show();
        // The spy must be in place before the click, or a run that ended quickly would be missed.
        // The wait below keeps the event loop going for up to two minutes.
        QSignalSpy done(&window, &ProgressWindow::runFinished);
        auto *build = window.findChild<QPushButton *>("build");
        QVERIFY(build && build->isVisible());
        QTest::mouseClick(build, Qt::LeftButton);
        QVERIFY(done.wait(120000));
        QCOMPARE(done.first().first().toBool(), true);
        QCOMPARE(window.exitStatus(), 0);
        // The bars run to 1000 and not to 100, so this is a full bar.
        QCOMPARE(window.findChild<QProgressBar *>("track_1")->value(), 1000);
        QCOMPARE(window.findChild<QProgressBar *>("overall")->value(), 1000);
        QVERIFY(window.findChild<QPushButton *>("openFolder")->isVisible());
        // The plain words first; the technical text under Details, hidden until asked for.
        auto *plain = window.findChild<QLabel *>("plainSummary");
        QVERIFY(plain && plain->isVisible());
        const QStringList said = plain->text().split('\n');
        QCOMPARE(said.value(0), QStringLiteral("The disc is ready in %1.").arg(QDir::cleanPath(layout.destination)));
        QCOMPARE(said.value(1), QStringLiteral("1 track, %1 in all.").arg(durationText(layout.plan.totalSeconds())));
        QVERIFY2(said.value(2).endsWith(" and fits on a single-layer DVD (DVD-R or DVD+R)."), qPrintable(said.value(2)));
        // The rest of the list is compared as a whole, so a further line, such as a warning, would
        // fail the test.
        QCOMPARE(said.mid(3), QStringList({"The sound on the disc is exactly that of your files, 48 kHz 16-bit stereo, "
                                           "sample for sample.",
                                           "Every picture is shown at full quality."}));
        auto *details = window.findChild<QPushButton *>("details");
        auto *text = window.findChild<QPlainTextEdit *>("summary");
        QVERIFY(details && details->isVisible() && !text->isVisible());
        QCOMPARE(QKeySequence::mnemonic(details->text()), QKeySequence(Qt::ALT | Qt::Key_D));
        // The button is worked by keyboard: Space on the focused button checks it and shows the
        // text, and a second Space hides it again.
        details->setFocus();
        QTest::keyClick(details, Qt::Key_Space);
        QVERIFY(details->isChecked() && text->isVisible());
        QCOMPARE(text->accessibleName(), QStringLiteral("Details"));
        const QString summary = text->toPlainText();
        QVERIFY2(summary.startsWith("The disc is built and verified in "), qPrintable(summary));
        QVERIFY(summary.contains("4,700,372,992 bytes"));
        QVERIFY(summary.contains("Tracks: 1"));
        QTest::keyClick(details, Qt::Key_Space);
        QVERIFY(!details->isChecked() && !text->isVisible());
        // The counted size replaced the estimate and is the size written.
        const auto *bar = window.findChild<DiscSizeBar *>("discSize");
        QVERIFY(bar && bar->isVisible());
        // Adds up the files really on the disk; the bar's total must equal the sum to the byte,
        // not roughly.
        qint64 written = 0;
        for (const QFileInfo &f : QDir(layout.destination).entryInfoList(QDir::Files))
            written += f.size();
        QCOMPARE(bar->size().total(), written);
        // The one track kept in this plan has no subtitle, so that part must be exactly zero.
        QVERIFY(bar->size().audio > 0 && bar->size().pictures > 0 && bar->size().subtitles == 0);
        const QString size = window.findChild<QLabel *>("size")->text();
        QVERIFY2(size.startsWith(QStringLiteral("Disc size %1 MB (%2 bytes): ").arg(double(written) / 1e6, 0, 'f', 1).arg(written)),
                 qPrintable(size));
    }

    // Before the build the window shows the plan's figure as an upper estimate, with no bar; the
    // counted size then draws the bar part by part against both disc sizes and warns when it is too big.
    void sizeBarShowsTheCountedDisc_data()
    {
        QTest::addColumn<qint64>("audio");
        QTest::addColumn<qint64>("pictures");
        QTest::addColumn<qint64>("subtitles");
        QTest::addColumn<qint64>("structure");
        QTest::addColumn<QString>("warning");
        QTest::newRow("fits") << 2'000'000'000LL << 400'000'000LL << 200'000'000LL << 100'000'000LL << QString();
        // The four parts add up to 4,700,372,992 bytes, exactly a single-layer disc, which still
        // fits. The next row has one byte more and must warn.
        QTest::newRow("just fits") << 4'000'000'000LL << 600'000'000LL << 100'000'000LL << 372'992LL << QString();
        QTest::newRow("one byte over") << 4'000'000'000LL << 600'000'000LL << 100'000'000LL << 372'993LL
                                       << "It will not fit on a single-layer DVD; it is built all the same.";
        QTest::newRow("dual-layer") << 6'000'000'000LL << 1'500'000'000LL << 0LL << 50'000'000LL
                                    << "It will not fit on a single-layer DVD; it is built all the same.";
        QTest::newRow("no DVD") << 8'000'000'000LL << 1'000'000'000LL << 300'000'000LL << 60'000'000LL
                                << "It fits on no DVD; it is built all the same.";
    }

    void sizeBarShowsTheCountedDisc()
    {
        QFETCH(qint64, audio);
        QFETCH(qint64, pictures);
        QFETCH(qint64, subtitles);
        QFETCH(qint64, structure);
        QFETCH(QString, warning);
        Layout layout(48000, 16, true);
        ProgressWindow window(PlanCheck(layout.plan), DiscRunOptions{.helper = muxProgram()});
        window.resize(900, 600);
        window.show();
        auto *label = window.findChild<QLabel *>("size");
        auto *bar = window.findChild<DiscSizeBar *>("discSize");
        QVERIFY(label && bar);
        QVERIFY2(label->text().startsWith("Estimated disc size: at most "), qPrintable(label->text()));
        QVERIFY(!bar->isVisible());

        const DiscSize size{audio, pictures, subtitles, structure};
        // No disc is built here: the size is handed straight to the window, so sizes of several
        // gigabytes can be tried at once.
        window.showPlannedSize(size);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->size().audio, audio);
        QCOMPARE(bar->size().pictures, pictures);
        QCOMPARE(bar->size().subtitles, subtitles);
        QCOMPARE(bar->size().structure, structure);
        const qint64 total = size.total();
        QVERIFY2(label->text().contains(QStringLiteral("(%1 bytes)").arg(total)) && !label->text().contains("at most"),
                 qPrintable(label->text()));
        // Every text ends with the empty string, so this proves nothing for the rows without a
        // warning. For those, the next comparison makes sure that no warning is shown.
        QCOMPARE(label->text().endsWith(warning), true);
        QCOMPARE(warning.isEmpty(), !label->text().contains("built all the same"));
        QCOMPARE(label->styleSheet().contains("#b00000"), !warning.isEmpty());

        // Each part is drawn in its own colour at its place, against the larger of a dual-layer DVD and the disc.
        bar->resize(1001, 20);
        const QImage image = bar->grab().toImage();
        // A disc larger than a dual-layer DVD sets the scale itself, so its parts still end inside
        // the bar.
        const double scale = 1000.0 / double(std::max(kDualLayerBytes, total));
        auto at = [&](double bytes) { return image.pixelColor(int(bytes * scale), 10); };
        QList<QColor> seen;
        double start = 0;
        // The legend names each part with its size in the colour it is drawn in; subtitles only when there are some.
        const std::pair<qint64, QString> parts[] = {{audio, "Audio"}, {pictures, "Pictures"}, {subtitles, "Subtitles"},
                                                    {structure, "Structure (navigation and index)"}};
        for (const auto &[part, name] : parts) {
            // The object name uses the first word of the part's name, so "Structure (navigation
            // and index)" becomes legendStructure, and its swatch legendStructureColour.
            const QString object = "legend" + name.section(' ', 0, 0);
            auto *legend = window.findChild<QLabel *>(object);
            auto *swatch = window.findChild<QWidget *>(object + "Colour");
            QVERIFY(legend && swatch);
            QCOMPARE(legend->isVisible(), part > 0 || name != "Subtitles");
            QCOMPARE(swatch->isVisible(), legend->isVisible());
            QCOMPARE(legend->text(), QStringLiteral("%1 %2 MB").arg(name, QString::number(double(part) / 1e6, 'f', 1)));
            // A part under 6 pixels wide has no middle that can be told surely from its
            // neighbours, so its colour is not sampled. The structure of 372,992 bytes is far less
            // than one pixel.
            if (part * scale >= 6) {
                const QColor c = at(start + part / 2.0);
                QVERIFY2(!seen.contains(c), qPrintable(c.name()));
                QCOMPARE(swatch->palette().color(QPalette::Window), c);
                seen << c;
            }
            // Moves on even past a part that was not sampled, or the places of the following parts
            // would be wrong.
            start += double(part);
        }
        // The free space is sampled only when it is more than 10 pixels wide, and its colour must
        // differ from that of each part seen.
        if (total < kDualLayerBytes - 10 / scale) {
            const QColor empty = at((double(total) + double(kDualLayerBytes)) / 2);
            QVERIFY2(!seen.contains(empty), qPrintable(empty.name()));
        }
        // The single-layer mark turns red once the disc is larger than a single-layer DVD.
        const QColor mark = at(double(kSingleLayerBytes));
        QCOMPARE(mark == QColor(Qt::red), total > kSingleLayerBytes);
    }

    // What a screen reader finds: a window named by its caption, every bar named for what it measures with
    // its value, the message area named. Every button has an Alt key of its own, and Enter presses the
    // focused one: Build starts, Cancel stops, Close closes.
    void windowForEveryUser()
    {
        Layout layout(48000, 16, false);
        ProgressWindow window(PlanCheck(layout.plan), DiscRunOptions{});
        window.show();
        window.activateWindow();
        // Keyboard focus goes to a widget of the active window, so the key presses below depend on
        // this wait.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(&window);
        QVERIFY(a);
        QCOMPARE(a->role(), QAccessible::Window);
        QCOMPARE(a->text(QAccessible::Name), QStringLiteral("Corvala - making the disc"));
        // Returns a fixed text when there is no accessible object, so the comparison fails with a
        // message instead of reading through a null pointer.
        auto name = [&window](const char *object) {
            QAccessibleInterface *i = QAccessible::queryAccessibleInterface(window.findChild<QWidget *>(object));
            return i ? i->text(QAccessible::Name) : QStringLiteral("(none)");
        };
        auto *bar = window.findChild<QProgressBar *>("track_3");
        QCOMPARE(QAccessible::queryAccessibleInterface(bar)->role(), QAccessible::ProgressBar);
        QCOMPARE(name("track_3"), QStringLiteral("Track 3 Piece 3: 0%"));
        // The bar runs to 1000, so 457 is 45.7 per cent; the spoken value is cut to 45, not
        // rounded to 46.
        bar->setValue(457);
        QCOMPARE(name("track_3"), QStringLiteral("Track 3 Piece 3: 45%"));
        QCOMPARE(name("track_1"), QStringLiteral("Track 1 Piece 1: 0%"));
        QCOMPARE(name("overall"), QStringLiteral("Overall: 0%"));
        QCOMPARE(name("imageProgress"), QStringLiteral("ISO image: 0%"));
        QCOMPARE(name("summary"), QStringLiteral("Messages"));
        QCOMPARE(name("details"), QStringLiteral("Details"));
        QCOMPARE(name("plainSummary"), QStringLiteral("Summary"));

        QStringList keys;
        // Hidden buttons are looked at as well, so two keys cannot clash once a button appears
        // later. A button without a mnemonic gives an empty key and fails.
        for (QPushButton *b : window.findChildren<QPushButton *>()) {
            const QString key = QKeySequence::mnemonic(b->text()).toString();
            QVERIFY2(!key.isEmpty() && !keys.contains(key), qPrintable(b->text()));
            keys << key;
        }

        auto press = [](QPushButton *b) {
            b->setFocus();
            QCOMPARE(QApplication::focusWidget(), b);
            QTest::keyClick(b, Qt::Key_Return);
        };
        QSignalSpy done(&window, &ProgressWindow::runFinished);
        press(window.findChild<QPushButton *>("build"));
        QVERIFY(window.building());
        press(window.findChild<QPushButton *>("cancel"));
        // The status must change at once on the key press, while the run itself may still need
        // time to stop. That end is waited for next, before Close is pressed.
        QVERIFY2(window.findChild<QLabel *>("status")->text().startsWith("Cancelling"),
                 qPrintable(window.findChild<QLabel *>("status")->text()));
        QVERIFY(done.wait(120000));
        press(window.findChild<QPushButton *>("close"));
        QVERIFY(!window.isVisible());
    }

    void windowShowsAPlanError()
    {
        TempFolder dir;
        // The script breaks off without the closing brace of its section, so loading fails and the
        // window receives a check that holds an error in place of a plan.
        const QString script = dir.write("progettobatch.96k", "Section=Settings\r\n{\r\n\tProject Name=x\r\n");
        ProgressWindow window(loadPlan(script), DiscRunOptions{.helper = muxProgram()});
        // The window is not shown in this test, so isVisible() would be false for any button.
        // isVisibleTo() asks whether the button would appear if the window were shown.
        QVERIFY(!window.findChild<QPushButton *>("build")->isVisibleTo(&window));
        QVERIFY(window.findChild<QLabel *>("status")->text().contains("Line 1 of the script"));
        QCOMPARE(window.exitStatus(), 1);
    }
};

QTEST_MAIN(TestMuxDisc)
#include "test_mux_disc.moc"
