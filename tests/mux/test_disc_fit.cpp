#include "mux/app/disc_size_bar.h"
#include "mux/app/progress_window.h"
#include "mux/app/text_progress.h"
#include "mux/input/disc_fit.h"
#include "mux/run/disc_run.h"

#include <QLabel>
#include <QRegularExpression>
#include <QTest>

using namespace corvala::mux;

Q_DECLARE_METATYPE(corvala::mux::DiscFit)

namespace {

// One second of 48/16 audio, and a disc of bytes.
AlbumPlan planOf(qint64 bytes)
{
    AlbumPlan plan;
    plan.projectName = QStringLiteral("Fit");
    plan.destination = QStringLiteral("/tmp/fit/VIDEO_TS");
    TrackPlan t;
    t.number = 1;
    t.name = QStringLiteral("One");
    t.audio = TrackAudio{QStringLiteral("one.wav"), 48000, 16, 2, 44, 48000};
    plan.tracks << t;
    plan.estimatedBytes = bytes;
    return plan;
}

} // namespace

// The one rule of what a DVD holds, at the last byte of each kind of disc and one past it, and each
// place that tells it: the run's step, the text mode's plan and summaries, the window's label and bar.
class TestDiscFit : public QObject
{
    Q_OBJECT

    static void rows()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<DiscFit>("fit");
        QTest::newRow("1 MB") << 1'000'000LL << DiscFit::SingleLayer;
        QTest::newRow("a full single-layer DVD") << 4'700'372'992LL << DiscFit::SingleLayer;
        QTest::newRow("one byte more") << 4'700'372'993LL << DiscFit::DualLayer;
        QTest::newRow("a full dual-layer DVD") << 8'543'666'176LL << DiscFit::DualLayer;
        QTest::newRow("one byte more than dual-layer") << 8'543'666'177LL << DiscFit::None;
    }

private slots:
    void rule_data() { rows(); }
    void rule()
    {
        QFETCH(qint64, bytes);
        QFETCH(DiscFit, fit);
        QCOMPARE(discFit(bytes), fit);
    }

    void runSteps_data() { rows(); }
    void runSteps()
    {
        QFETCH(qint64, bytes);
        QFETCH(DiscFit, fit);
        const QStringList steps = plannedSizeSteps(DiscSize{bytes - 100'000, 60'000, 0, 40'000});
        QVERIFY2(steps.first().startsWith(QStringLiteral("The disc will take %1 bytes (").arg(bytes)), qPrintable(steps.first()));
        const QStringList warning = steps.mid(1);
        switch (fit) {
        case DiscFit::SingleLayer:
            QCOMPARE(warning, QStringList());
            break;
        case DiscFit::DualLayer:
            QCOMPARE(warning, QStringList{"This disc will not fit on a single-layer DVD (4,700,372,992 bytes); it needs a "
                                          "dual-layer one. It is built all the same."});
            break;
        case DiscFit::None:
            QCOMPARE(warning, QStringList{"This disc will not fit on a single-layer DVD (4,700,372,992 bytes) nor on a "
                                          "dual-layer one (8,543,666,176 bytes); it is built all the same."});
            break;
        }
    }

    void textMode_data() { rows(); }
    void textMode()
    {
        QFETCH(qint64, bytes);
        QFETCH(DiscFit, fit);
        const AlbumPlan plan = planOf(bytes);
        // The plan's estimate.
        QCOMPARE(planLines(plan).contains("Warning: this disc may be larger than a single-layer DVD (4,700,372,992 "
                                          "bytes); it is built all the same."),
                 fit != DiscFit::SingleLayer);

        // The disc's and the image's summaries.
        const QString tooBig[] = {QString(), QStringLiteral("does not fit on a single-layer DVD."),
                                  QStringLiteral("does not fit on a single-layer DVD nor on a dual-layer one.")};
        const QString told = tooBig[int(fit)];
        DiscRunOutcome disc;
        disc.ok = true;
        disc.destination = plan.destination;
        disc.discBytes = bytes;
        const QStringList summary = summaryLines(plan, disc, 1);
        QCOMPARE(summary.filter("does not fit"), told.isEmpty() ? QStringList() : QStringList{"The disc " + told});
        // The plain words say which DVD it needs.
        const QString size = sizeText(bytes);
        const QString plain[] = {"It takes " + size + " and fits on a single-layer DVD (DVD-R or DVD+R).",
                                 "It takes " + size + ": too big for a single-layer DVD, it needs a dual-layer one "
                                                      "(DVD-R DL or DVD+R DL).",
                                 "It takes " + size + ": too big for any DVD, even a dual-layer one."};
        QCOMPARE(summary.filter(QRegularExpression("^It takes ")), QStringList{plain[int(fit)]});
        ImageOutcome image;
        image.ok = true;
        image.image = QStringLiteral("/tmp/fit.iso");
        image.imageBytes = bytes;
        const QStringList imageSummary = imageSummaryLines(image);
        QCOMPARE(imageSummary.filter("does not fit"), told.isEmpty() ? QStringList() : QStringList{"The image " + told});
    }

    void window_data() { rows(); }
    void window()
    {
        QFETCH(qint64, bytes);
        QFETCH(DiscFit, fit);
        ProgressWindow window(PlanCheck(planOf(bytes)), DiscRunOptions{});
        window.resize(900, 600);
        window.show();
        auto *label = window.findChild<QLabel *>("size");
        auto *bar = window.findChild<DiscSizeBar *>("discSize");
        QVERIFY(label && bar);
        // The estimate before the build.
        QCOMPARE(label->text().endsWith(" It may be larger than a single-layer DVD; the disc is built all the same."),
                 fit != DiscFit::SingleLayer);
        QCOMPARE(label->styleSheet().contains("#b00000"), fit != DiscFit::SingleLayer);

        // The counted size.
        window.showPlannedSize(DiscSize{bytes - 100'000, 60'000, 0, 40'000});
        const QString tooBig[] = {QString(), QStringLiteral(" It will not fit on a single-layer DVD; it is built all the same."),
                                  QStringLiteral(" It fits on no DVD; it is built all the same.")};
        QVERIFY2(label->text().endsWith(QStringLiteral("one.") + tooBig[int(fit)]), qPrintable(label->text()));
        QCOMPARE(label->styleSheet().contains("#b00000"), fit != DiscFit::SingleLayer);
        // The bar's mark where a single-layer DVD ends turns red.
        bar->resize(1001, 20);
        const QImage image = bar->grab().toImage();
        const int mark = int(double(kSingleLayerBytes) * 1000.0 / double(std::max(kDualLayerBytes, bytes)));
        QCOMPARE(image.pixelColor(mark, 10) == QColor(Qt::red), fit != DiscFit::SingleLayer);
        // The legend tells the same in words.
        const QString scale = window.findChild<QLabel *>("legendScale")->text();
        const QString whole = bytes <= kDualLayerBytes
                                  ? QStringLiteral("The whole bar is a dual-layer DVD (8543.7 MB)")
                                  : QStringLiteral("The whole bar is this disc, larger than a dual-layer DVD (8543.7 MB)");
        QCOMPARE(scale, whole + "; the upright line marks where a single-layer DVD ends (4700.4 MB)."
                            + (fit != DiscFit::SingleLayer
                                   ? QStringLiteral(" The line is red: the disc is larger than a single-layer DVD.")
                                   : QString()));
    }
};

QTEST_MAIN(TestDiscFit)
#include "test_disc_fit.moc"
