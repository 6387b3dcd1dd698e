// A big project file through the window: memory in proportion to the file, the windows kept painting.
// Its own program, so that the process's peak memory belongs to this load alone.
#include "fixtures/big_project.h"
#include "fixtures/main_window.h"

#include "model/project_file.h"

#include <QFile>
#include <QTimer>

using namespace corvala;
using namespace corvala::test;

namespace {

// Longest value a project line may hold is kMaxProjectValue characters; these stay well beyond what a
// text box lays out whole.
constexpr qsizetype kLong = qsizetype(256) << 10;

// A project whose name, provider, every line of the shown rows and 30 hidden slots hold kLong characters.
QByteArray bigProject()
{
    QByteArray file;
    auto value = [](int line) { return QByteArray(kLong - 1, char('a' + line % 26)) + char('0' + line % 10); };
    for (int line = 1; line <= kProjectLines; ++line) {
        const bool big = line == projectline::nome || line == projectline::provider ||
                         (line >= projectline::slottrack(0) && line <= projectline::slotsubtitle(kRows - 1)) ||
                         (line >= projectline::slottrack(40) && line <= projectline::slotsubtitle(49));
        file += projectLine(line, big ? value(line) : QByteArray());
    }
    return file;
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

} // namespace

class TestBigProject : public QObject
{
    Q_OBJECT
private slots:
    void loadsInMemoryProportionalToTheFile()
    {
        if (sanitized())
            QSKIP("the address sanitizer keeps freed memory aside: the process's peak says nothing here");
        WindowFixture f;
        const QByteArray bytes = bigProject();
        const QString path = f.folder.write(QStringLiteral("big.96k"), bytes);
        f.click(QStringLiteral("loadprogetto"));
        f.chooser()->Text1->setText(path);

        // The windows go on painting during the read, and take no input meanwhile.
        bool paintedWhileBusy = false;
        QTimer::singleShot(0, f.window.get(), [&] { paintedWhileBusy = !f.w().isEnabled(); });

        // Peak resident memory from here on (the kernel's high-water mark, reset when it lets us).
        resetPeakMemory();
        const qint64 before = statusKb("VmRSS:");
        f.chooser()->OKCMD->click();
        const qint64 peak = statusKb("VmHWM:");
        QVERIFY(before > 0 && peak > 0);

        QVERIFY(!f.chooser());
        QVERIFY(f.host.messages.isEmpty());
        QVERIFY(paintedWhileBusy);
        QVERIFY(f.w().isEnabled());
        QVERIFY(!QGuiApplication::overrideCursor());

        // The values take two bytes a character; besides them the read adds only what the windows take to
        // paint while they wait (a few megabytes, whatever the size of the file).
        const qint64 fileKb = bytes.size() / 1024;
        const qint64 growthKb = peak - before;
        qInfo("file %lld KiB, peak growth %lld KiB (%.2f x the file)", fileKb, growthKb, double(growthKb) / fileKb);
        QVERIFY2(growthKb <= 2 * fileKb + 16 * 1024, qPrintable(QStringLiteral("%1 KiB").arg(growthKb)));

        // Everything arrived whole: saving again gives the same bytes.
        QCOMPARE(f.box("traccia", 24)->text().size(), kLong);
        QCOMPARE(f.model().slotsubtitle[49].size(), kLong);
        const QString again = f.folder.path() + QStringLiteral("/again.96k");
        f.click(QStringLiteral("saveprogetto"));
        f.chooser()->Text1->setText(again);
        f.chooser()->OKCMD->click();
        QVERIFY(f.host.messages.isEmpty());
        QVERIFY(readAll(again) == bytes);
    }
};

QTEST_MAIN(TestBigProject)
#include "test_big_project.moc"
