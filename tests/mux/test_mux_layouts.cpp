// Discs of unusual layouts built whole: pictures of every kind and size the front end offers, each
// looked at inside its own track, and the largest album, 99 tracks.
#include "mux/app/text_progress.h"
#include "mux/run/disc_run.h"

#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"
#include "mux/check/dvdread_handle.h"

#include <QImage>
#include <QProcess>
#include <QTest>
#include <QtEndian>

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

#include <cstdarg>
#include <functional>

using namespace corvala::mux;
using corvala::test::ScriptTrack;
using corvala::test::TempFolder;
using corvala::test::muxProgram;

namespace {

// Pixels of a picture with the given top and bottom half colours (0xRRGGBB).
using Pixels = std::function<quint32(int x, int y)>;
Pixels halves(int height, quint32 top, quint32 bottom)
{
    return [=](int, int y) { return y < height / 2 ? top : bottom; };
}

// An uncompressed 24-bit TGA, rows stored from the top (descriptor bit 5) or from the bottom.
QByteArray tga(int w, int h, bool topFirst, const Pixels &pixel)
{
    QByteArray b(18, '\0');
    b[2] = 2; // uncompressed true colour
    qToLittleEndian<quint16>(quint16(w), b.data() + 12);
    qToLittleEndian<quint16>(quint16(h), b.data() + 14);
    b[16] = 24;
    b[17] = topFirst ? 0x20 : 0;
    for (int row = 0; row < h; ++row) {
        const int y = topFirst ? row : h - 1 - row;
        for (int x = 0; x < w; ++x) {
            const quint32 c = pixel(x, y);
            b.append(char(c & 0xFF)).append(char((c >> 8) & 0xFF)).append(char((c >> 16) & 0xFF));
        }
    }
    return b;
}

// A 24-bit bottom-up BMP (also what a .dib file holds).
QByteArray bmp(int w, int h, const Pixels &pixel)
{
    const int stride = (w * 3 + 3) / 4 * 4;
    QByteArray b(54, '\0');
    b[0] = 'B';
    b[1] = 'M';
    qToLittleEndian<quint32>(quint32(54 + stride * h), b.data() + 2);
    qToLittleEndian<quint32>(54, b.data() + 10);
    qToLittleEndian<quint32>(40, b.data() + 14);
    qToLittleEndian<qint32>(w, b.data() + 18);
    qToLittleEndian<qint32>(h, b.data() + 22);
    qToLittleEndian<quint16>(1, b.data() + 26);
    qToLittleEndian<quint16>(24, b.data() + 28);
    qToLittleEndian<quint32>(quint32(stride * h), b.data() + 34);
    for (int y = h - 1; y >= 0; --y) {
        QByteArray line;
        for (int x = 0; x < w; ++x) {
            const quint32 c = pixel(x, y);
            line.append(char(c & 0xFF)).append(char((c >> 8) & 0xFF)).append(char((c >> 16) & 0xFF));
        }
        line.append(QByteArray(stride - w * 3, '\0'));
        b.append(line);
    }
    return b;
}

// The frame shown at a time of the title, decoded by ffmpeg from the title's VOB.
QImage frameAt(const QString &videoTs, double seconds)
{
    TempFolder out;
    const QString png = out.file("frame.png");
    QProcess ff;
    ff.start("ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", videoTs + "/VTS_01_1.VOB", "-ss", QString::number(seconds, 'f', 3),
                        "-frames:v", "1", png});
    if (!ff.waitForFinished(60000) || ff.exitCode() != 0)
        qWarning("ffmpeg: %s", ff.readAllStandardError().constData());
    return QImage(png);
}

// The mean colour of a 40 x 20 block centred at (x, y).
quint32 meanColour(const QImage &img, int x, int y)
{
    qint64 r = 0, g = 0, b = 0, n = 0;
    for (int yy = y - 10; yy < y + 10; ++yy)
        for (int xx = x - 20; xx < x + 20; ++xx) {
            const QRgb p = img.pixel(xx, yy);
            r += qRed(p);
            g += qGreen(p);
            b += qBlue(p);
            ++n;
        }
    return quint32(((r / n) << 16) | ((g / n) << 8) | (b / n));
}

bool near(quint32 a, quint32 b)
{
    for (int shift : {0, 8, 16})
        if (qAbs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 40)
            return false;
    return true;
}

// The disc of a plan, built and checked as corvala-mux does.
DiscRunOutcome buildDisc(const AlbumPlan &plan)
{
    DiscRunObserver observer;
    RunControl control;
    return runDisc(plan, DiscRunOptions{.helper = muxProgram()}, observer, control);
}

} // namespace

class TestMuxLayouts : public QObject
{
    Q_OBJECT

private slots:
    // Each picture is shown in its own track, upright, scaled into the frame: TGA stored from the top and
    // from the bottom, a .dib, a smaller picture and one wider than the frame.
    void picturesOfEveryKind()
    {
        struct Picture
        {
            const char *file;
            int w, h;
            quint32 top, bottom;
        };
        const QList<Picture> pictures{{"top-first.tga", 720, 576, 0xE01010, 0x1010E0},
                                      {"bottom-first.tga", 720, 576, 0x10C010, 0xE0E010},
                                      {"still.dib", 720, 576, 0xE010E0, 0x10E0E0},
                                      {"small.bmp", 352, 288, 0xF0F0F0, 0xF08010},
                                      {"wide.bmp", 1024, 400, 0x8080F0, 0x804010}};
        TempFolder dir;
        QList<ScriptTrack> tracks;
        const qint64 samples = 48000 * 6 / 5; // 1.2 s each
        for (const Picture &p : pictures) {
            const QString name = QString::fromLatin1(p.file);
            const Pixels pixels = halves(p.h, p.top, p.bottom);
            QByteArray bytes;
            if (name.endsWith(".tga"))
                bytes = tga(p.w, p.h, name.startsWith("top"), pixels);
            else
                bytes = bmp(p.w, p.h, pixels);
            ScriptTrack t;
            t.name = name;
            t.wav = dir.write(name + ".wav", corvala::test::makePcmWav(48000, 16, samples));
            t.picture = dir.write(name, bytes);
            tracks << t;
        }
        const QString destination = dir.path() + "/disc/VIDEO_TS";
        const PlanCheck check = loadPlan(dir.write("pictures.96k", corvala::test::muxScript(destination, true, tracks)));
        QVERIFY2(check.ok(), qPrintable(check.error()));
        QCOMPARE(check->tracks[3].pictureSize, QSize(352, 288));
        QCOMPARE(check->tracks[1].pictureSize, QSize(720, 576));
        const DiscRunOutcome out = buildDisc(*check);
        QVERIFY2(out.ok, qPrintable(out.error + "\n" + out.toolOutput.join('\n')));

        for (int i = 0; i < pictures.size(); ++i) {
            const double middle = (i + 0.5) * 1.2;
            const QImage frame = frameAt(destination, middle);
            QCOMPARE(frame.size(), QSize(720, 576));
            if (qEnvironmentVariableIsSet("MUX_TEST_FRAMES"))
                frame.save(qEnvironmentVariable("MUX_TEST_FRAMES") + QStringLiteral("/track%1.png").arg(i + 1));
            const quint32 top = meanColour(frame, 360, 288 - 60), bottom = meanColour(frame, 360, 288 + 60);
            QVERIFY2(near(top, pictures[i].top) && near(bottom, pictures[i].bottom),
                     qPrintable(QStringLiteral("track %1 (%2) at %3 s shows %4 above and %5 below")
                                    .arg(i + 1)
                                    .arg(pictures[i].file)
                                    .arg(middle)
                                    .arg(top, 6, 16, QLatin1Char('0'))
                                    .arg(bottom, 6, 16, QLatin1Char('0'))));
        }
    }

    // The most tracks a layout holds, each as short as a track may be: one title of 99 chapters.
    void ninetyNineTracks()
    {
        TempFolder dir;
        const QString still = dir.write("still.bmp", corvala::test::plainBmp(720, 576, 0x304880));
        QList<ScriptTrack> tracks;
        for (int i = 1; i <= 99; ++i) {
            ScriptTrack t;
            t.name = QStringLiteral("Piece %1").arg(i);
            // 0.4 s and a few samples more for some, so that tracks start inside frames.
            t.wav = dir.write(QStringLiteral("piece%1.wav").arg(i), corvala::test::makePcmWav(48000, 16, 19200 + (i % 7) * 13));
            t.picture = still;
            tracks << t;
        }
        const QString destination = dir.path() + "/disc/VIDEO_TS";
        const PlanCheck check = loadPlan(dir.write("ninety-nine.96k", corvala::test::muxScript(destination, true, tracks)));
        QVERIFY2(check.ok(), qPrintable(check.error()));
        QCOMPARE(check->tracks.size(), 99);
        const DiscRunOutcome out = buildDisc(*check);
        QVERIFY2(out.ok, qPrintable(out.error + "\n" + out.toolOutput.join('\n')));
        const QString checks = out.checks.join('\n');
        QVERIFY2(checks.contains("One title with 99 chapters") && checks.contains("equals the 99 tracks back to back"),
                 qPrintable(checks));

        DvdPtr disc = openDvd(destination);
        dvd_reader_t *dvd = disc.get();
        QVERIFY(dvd);
        ifo_handle_t *vmg = ifoOpen(dvd, 0);
        ifo_handle_t *vts = ifoOpen(dvd, 1);
        QVERIFY(vmg && vts);
        const int titles = vmg->tt_srpt->nr_of_srpts, chapters = vmg->tt_srpt->title[0].nr_of_ptts;
        const pgc_t *pgc = vts->vts_pgcit->pgci_srp[0].pgc;
        const int programs = pgc->nr_of_programs, cells = pgc->nr_of_cells;
        ifoClose(vts);
        ifoClose(vmg);
        disc.reset();
        QCOMPARE(titles, 1);
        QCOMPARE(chapters, 99);
        QCOMPARE(programs, 99);
        QCOMPARE(cells, 99);
    }
};

QTEST_MAIN(TestMuxLayouts)
#include "test_mux_layouts.moc"
