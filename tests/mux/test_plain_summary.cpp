/*
 * Checks the words a listener gets after a disc build, against a fixed plan of three tracks and a
 * hand-made outcome, so no disc is built. The data rows start from a good outcome, change a few
 * fields and give the full list of sentences expected, in order. Each row's list is compared with
 * what plainSummaryLines returns, then the text summary is checked to be those sentences followed
 * by the detail lines. A separate test covers a failed build, where only the details remain.
 */
#include "mux/app/plain_summary.h"
#include "mux/app/text_progress.h"

#include <QRegularExpression>
#include <QTest>

using namespace corvala::mux;

// Lets QTest carry a whole outcome in a data column. The macro specialises a Qt template, so it
// stands outside every namespace and spells the type's name in full.
Q_DECLARE_METATYPE(corvala::mux::DiscRunOutcome)

namespace {

// Three one-minute tracks of 48/24.
AlbumPlan plan()
{
    AlbumPlan p;
    p.destination = QStringLiteral("/music/disc");
    for (int n = 1; n <= 3; ++n) {
        TrackPlan t;
        t.number = n;
        // 48000 * 60 samples at 48 kHz are 60 seconds, so three tracks give the 3:00 in kLength;
        // the rate, 24 bits and 2 channels return as words in kExact.
        t.audio = TrackAudio{QStringLiteral("t.wav"), 48000, 24, 2, 44, 48000 * 60};
        p.tracks << t;
    }
    return p;
}

// A verified gapless 1 GB disc with every picture at full quality.
DiscRunOutcome good()
{
    DiscRunOutcome o;
    o.ok = true;
    o.destination = QStringLiteral("/music/disc");
    o.discBytes = 1'000'000'000;
    // One value for each of the two boundaries between three tracks. Zeros say that nothing spills
    // over; an empty list says that nothing is known, and then the gapless sentence is dropped.
    o.spillMs = {0, 0};
    // A list with an entry is what makes the disc count as checked; the text itself does not
    // appear in the plain words.
    o.checks = {QStringLiteral("One title with 3 chapters; first play starts it.")};
    return o;
}

const QString kReady = QStringLiteral("The disc is ready in /music/disc.");
const QString kLength = QStringLiteral("3 tracks, 3:00 in all.");
const QString kFits = QStringLiteral("It takes 1.00 GB and fits on a single-layer DVD (DVD-R or DVD+R).");
const QString kGapless = QStringLiteral("The tracks play one into the next with no gap, and skipping to a track starts it "
                                        "exactly at its beginning.");
const QString kExact = QStringLiteral("The sound on the disc is exactly that of your files, 48 kHz 24-bit stereo, sample "
                                      "for sample.");
const QString kFull = QStringLiteral("Every picture is shown at full quality.");

} // namespace

// The summary's plain words: each fact a listener wants, exactly, and nothing of the engineer's.
class TestPlainSummary : public QObject
{
    Q_OBJECT

private slots:
    void plainWords_data()
    {
        QTest::addColumn<DiscRunOutcome>("outcome");
        QTest::addColumn<QStringList>("said");
        QTest::newRow("all well") << good() << QStringList{kReady, kLength, kFits, kGapless, kExact, kFull};
        DiscRunOutcome o = good();
        // The fields are the tracks that share the picture, the seconds it is lowered for, and its
        // quality in dB. 41.2 dB reads as "slightly softer" and 0.5 as "half second". The one note
        // belongs to this picture, so no "See Details" line is expected.
        o.lowered = {LoweredPicture{{3}, 0.5, 41.2}};
        o.notes = {QStringLiteral("Track 3: the chapter opens with a softer picture ...")};
        QTest::newRow("an opening half second slightly softer")
            << o << QStringList{kReady, kLength, kFits, kGapless, kExact,
                                "Track 3's picture is shown slightly softer for its first half second, so that it "
                                "arrives in time."};
        // Zero seconds means the picture is lowered throughout, and the reason given changes from
        // arriving in time to the share of the disc. The values sit on the edges of the wording:
        // 40.0 is still "slightly softer", 39.9 is "softer" and 31.9 is "clearly softer".
        o.lowered = {LoweredPicture{{1, 2, 3}, 0, 40.0}, LoweredPicture{{2}, 1.2, 39.9}, LoweredPicture{{3}, 1.0, 31.9}};
        // Four notes less three lowered pictures leave the one more note that is announced.
        o.notes = {QString(), QString(), QString(), QStringLiteral("Track 1: the subtitle runs past the track's end and "
                                                                   "was cut there.")};
        QTest::newRow("a shared picture lowered, two openings, a subtitle note")
            << o << QStringList{kReady, kLength, kFits, kGapless, kExact,
                                "The picture of tracks 1, 2 and 3 is shown slightly softer, so that the pictures fit in "
                                "their share of the disc.",
                                "Track 2's picture is shown softer for its first 1.2 seconds, so that it arrives in time.",
                                "Track 3's picture is shown clearly softer for its first second, so that it arrives in "
                                "time.",
                                "See Details for one more note."};
        o = good();
        // 32.0 is the other side of the lower edge: still "softer", not "clearly softer". Three
        // notes less one lowered picture leave two.
        o.lowered = {LoweredPicture{{1, 3}, 0, 32.0}};
        o.notes = {QString(), QStringLiteral("a"), QStringLiteral("b")};
        QTest::newRow("two tracks' picture softer, two more notes")
            << o << QStringList{kReady, kLength, kFits, kGapless, kExact,
                                "The picture of tracks 1 and 3 is shown softer, so that the pictures fit in their share "
                                "of the disc.",
                                "See Details for 2 more notes."};
        o = good();
        // The 20.8 millionths of a second expected below are one sample at 48 kHz: 1 / 48000 s.
        o.pairedStarts = {2};
        QTest::newRow("a start shares its pair")
            << o << QStringList{kReady, kLength, kFits,
                                "The tracks play one into the next with no gap. Skipping to track 2 starts it 20.8 "
                                "millionths of a second early, far too little to hear; every other track starts exactly "
                                "at its beginning.",
                                kExact, kFull};
        // The row above keeps its own copy of the outcome, so changing o here does not alter it.
        o.pairedStarts = {2, 3};
        QTest::newRow("two starts share their pairs")
            << o << QStringList{kReady, kLength, kFits,
                                "The tracks play one into the next with no gap. Skipping to tracks 2 and 3 starts them "
                                "20.8 millionths of a second early, far too little to hear; every other track starts "
                                "exactly at its beginning.",
                                kExact, kFull};
        o = good();
        // The sentence gives the largest spill, rounded to one decimal: 2.46 becomes "up to 2.5
        // ms".
        o.spillMs = {0, 2.46};
        QTest::newRow("audio of the track before in a chapter's start")
            << o << QStringList{kReady, kLength, kFits,
                                "The tracks play one into the next with no gap; skipping to a track may first play up to "
                                "2.5 ms of the end of the track before.",
                                kExact, kFull};
        o = good();
        // With no checks the opening sentence changes, and the claim that the sound is exact goes
        // too, while the gapless sentence stays because spillMs is still filled.
        o.checks.clear();
        o.discBytes = 5'000'000'000;
        QTest::newRow("not checked, needs a dual-layer DVD")
            << o << QStringList{"The disc is made in /music/disc, but it was not checked.", kLength,
                                "It takes 5.00 GB: too big for a single-layer DVD, it needs a dual-layer one (DVD-R DL "
                                "or DVD+R DL).",
                                kGapless, kFull};
        o = good();
        o.spillMs.clear();
        QTest::newRow("no boundary told") << o << QStringList{kReady, kLength, kFits, kExact, kFull};
    }

    void plainWords()
    {
        QFETCH(DiscRunOutcome, outcome);
        QFETCH(QStringList, said);
        const QStringList plain = plainSummaryLines(plan(), outcome);
        // Comparing whole lists also catches a sentence that is extra, missing or out of order.
        QCOMPARE(plain, said);
        // The text mode: the plain words, then the details as they were.
        const QStringList heading{QString(), QStringLiteral("Details:")};
        QCOMPARE(summaryLines(plan(), outcome, 1), plain + heading + detailLines(plan(), outcome, 1));
        // The words match anywhere in a line and in any case, so "Chapters" would be caught as
        // well. The rows' notes and checks contain "chapter", which shows up here if their text
        // leaks into the plain words.
        static const QRegularExpression technical(
            QStringLiteral("VOBU|navigation|quantiser|PSNR|dB|LPCM|cell|sample pair|chapter|IFO"),
            QRegularExpression::CaseInsensitiveOption);
        QCOMPARE(plain.filter(technical), QStringList());
    }

    // A failed build has no plain words: its fault is the summary, told once.
    void failureIsToldOnce()
    {
        DiscRunOutcome o;
        o.error = QStringLiteral("dvdauthor could not author the disc (exit status 3).");
        QCOMPARE(plainSummaryLines(plan(), o), QStringList());
        const QStringList lines = summaryLines(plan(), o, 1);
        // With no plain words there is no blank line and no "Details:" heading either.
        QCOMPARE(lines, detailLines(plan(), o, 1));
        // filter keeps the lines that contain the error text, so a second line that repeats it
        // inside a longer sentence would also fail.
        QCOMPARE(lines.filter(o.error).size(), 1);
    }
};

QTEST_MAIN(TestPlainSummary)
#include "test_plain_summary.moc"
