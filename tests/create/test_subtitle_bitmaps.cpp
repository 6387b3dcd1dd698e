/*
 * Checks how subtitle lines become bitmaps 720 pixels wide. The first tests pin the arithmetic
 * that turns a line's length into a font size and a position. Others save bitmaps to a temporary
 * folder and read them back, as raw BMP bytes and as images, where inkBox and onlyTwoColours judge
 * the pixels against those same positions.
 */
#include "create/subtitle_bitmaps.h"
#include "model/project_model.h"
#include "platform/errors.h"

#include "fixtures/temp_folder.h"

#include <QFileInfo>
#include <QFontInfo>
#include <QImage>
#include <QTest>
#include <QtEndian>

using namespace corvala;
using namespace corvala::test;

namespace {

struct InkBox
{
    int left = -1, top = -1, right = -1, bottom = -1;
};

InkBox inkBox(const QImage &image)
{
    // Rows are scanned from the top, so the first black pixel fixes top and the last one fixes
    // bottom. Without any black pixel all four values stay -1, which is how an empty subtitle is
    // recognised.
    InkBox box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == qRgb(0, 0, 0)) {
                if (box.left < 0 || x < box.left)
                    box.left = x;
                if (box.top < 0)
                    box.top = y;
                box.right = std::max(box.right, x);
                box.bottom = y;
            }
    return box;
}

bool onlyTwoColours(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // A blended shade fails here, so the text has to be drawn without smoothed edges.
            const QRgb c = image.pixel(x, y);
            if (c != qRgb(0, 0, 0) && c != qRgb(192, 192, 192))
                return false;
        }
    return true;
}

} // namespace

class TestSubtitleBitmaps : public QObject
{
    Q_OBJECT
private slots:
    void fontSizeRule_data()
    {
        QTest::addColumn<int>("longest");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("x"); // left edge of a line of that length
        // The sizes fit 750 / length, cut to a whole number and held between 10 and 50: 16 gives
        // 46.875, so 46. X centres the line on column 360 at 0.8 x size per character. Past 75
        // characters the size stays at 10, so a line of 100 is 800 pixels wide and starts at -40.
        QTest::newRow("7") << 7 << 50 << 220;
        QTest::newRow("15") << 15 << 50 << 60;
        QTest::newRow("16") << 16 << 46 << 66; // 360 - 294.4
        QTest::newRow("30") << 30 << 25 << 60;
        QTest::newRow("75") << 75 << 10 << 60;
        QTest::newRow("100") << 100 << 10 << -40;
        QTest::newRow("4095") << 4095 << 10 << 360 - 16380;
    }
    void fontSizeRule()
    {
        QFETCH(int, longest);
        QFETCH(int, size);
        QFETCH(int, x);
        QCOMPARE(subtitleFontSize(longest), size);
        QCOMPARE(subtitleX(size, longest), x);
    }

    void positions()
    {
        QCOMPARE(subtitleX(46, 3), 305); // 360 - 55.2
        QCOMPARE(subtitleX(46, 7), 231); // 360 - 128.8
        // Y fits two thirds of the height less 0.4 x size: 384 - 20 for 576 lines, 320 - 20 for
        // 480, and 384 - 18.4 at size 46.
        QCOMPARE(subtitleY(50, kPalHeight), 364.0f);
        QCOMPARE(subtitleY(50, kNtscHeight), 300.0f);
        QCOMPARE(subtitleY(46, kPalHeight), 365.6f);
    }

    void overflowAbove4095()
    {
        try {
            subtitleFontSize(4096);
            QFAIL("no failure raised");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), errcode::Overflow);
        }
    }

    void savedBitmaps_data()
    {
        QTest::addColumn<int>("height");
        QTest::newRow("PAL") << kPalHeight;
        QTest::newRow("NTSC") << kNtscHeight;
    }
    void savedBitmaps()
    {
        QFETCH(int, height);
        TempFolder dir;
        ProjectModel model;
        model.slotsubtitle[0] = QStringLiteral("Prelude");
        model.slotsubtitle[2] = QStringLiteral("Bach");
        const QString folder = dir.path() + QStringLiteral("/");
        saveSubtitleBitmaps(model, 3, folder, height);

        // The longest subtitle sets the size for all tracks, so "Bach" is also drawn at 50, from X
        // = 280.
        const int fontSize = 50; // seven characters at most
        const float y = subtitleY(fontSize, height);
        const double pixels = fontSize * 96.0 / 72.0;
        for (int t = 1; t <= 3; ++t) {
            const QString path = folder + QStringLiteral("subpict%1.bmp").arg(t);
            const QByteArray bytes = readAll(path);
            QVERIFY(bytes.startsWith("BM"));
            QCOMPARE(qFromLittleEndian<qint32>(bytes.constData() + 18), 720);
            QCOMPARE(qFromLittleEndian<qint32>(bytes.constData() + 22), height);
            QCOMPARE(qFromLittleEndian<quint16>(bytes.constData() + 28), quint16(24));
            QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 30), 0u);
            // The headers take 14 + 40 bytes. A row of 2160 bytes is already a multiple of four,
            // so it needs no padding.
            QCOMPARE(bytes.size(), 54 + 720 * 3 * height);

            const QImage image(path);
            QCOMPARE(image.size(), QSize(720, height));
            QVERIFY(onlyTwoColours(image));
            const InkBox box = inkBox(image);
            const QString text = model.slotsubtitle[t - 1];
            if (text.isEmpty()) {
                // A track without a subtitle still gets its file, only with no ink in it.
                QCOMPARE(box.left, -1);
                continue;
            }
            const int x = subtitleX(fontSize, int(text.size()));
            // The ink starts at X plus the first letter's side bearing, and below Y by the
            // space above a capital.
            QVERIFY2(box.left >= x && box.left <= x + pixels * 0.15, qPrintable(QString::number(box.left)));
            QVERIFY2(box.top >= y && box.top <= y + pixels * 0.25, qPrintable(QString::number(box.top)));
            // Monospace at 0.6 em: the line is about 0.8 x F pixels per character wide.
            const double width = 0.8 * fontSize * text.size();
            // For "Prelude" the width is 280, so its ink must end between 238 and 285 pixels to
            // the right of X.
            QVERIFY2(box.right - x <= width * 1.02 && box.right - x >= width * 0.85, qPrintable(QString::number(box.right)));
        }
    }

    void longLineIsCutAtTheLeftEdge()
    {
        const QString text(100, QLatin1Char('W'));
        // The line starts at -40 with 8 pixels per letter, so five letters are lost and the sixth
        // begins at column 0.
        const QImage image = renderSubtitle(text, subtitleFontSize(100), kPalHeight);
        QVERIFY(onlyTwoColours(image));
        QCOMPARE(inkBox(image).left, 0);
    }

    void missingFolderFails()
    {
        TempFolder dir;
        ProjectModel model;
        model.slotsubtitle[0] = QStringLiteral("x");
        try {
            saveSubtitleBitmaps(model, 1, dir.path() + QStringLiteral("/nowhere/"), kPalHeight);
            QFAIL("no failure raised");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), errcode::PathNotFound);
        }
    }

    void fontFamily()
    {
        // The family asked for is one that is installed, not a substitute.
        const QString family = subtitleFontFamily();
        QVERIFY(family == QStringLiteral("Courier New") || family == QStringLiteral("Liberation Mono"));
        QFont font(family);
        font.setBold(true);
        QCOMPARE(QFontInfo(font).family(), family);
        // X is worked out from the number of characters, which holds only if they are all equally
        // wide.
        QVERIFY(QFontInfo(font).fixedPitch());
    }
};

QTEST_MAIN(TestSubtitleBitmaps)
#include "test_subtitle_bitmaps.moc"
