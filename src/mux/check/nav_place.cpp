/*
 * Holds what each navigation pack says about itself, and the playing times of the program chain,
 * against the NavLayout built from the walk over the disc and the title's plan. Three of the
 * checks take the index of one VOBU; the last runs once for the title. They share nothing but the
 * read-only layout, so they do not depend on each other's results. A mismatch goes through l.wrong
 * or fault, and as fault does not return, the first one found ends the checking.
 */
#include "mux/check/nav_checks.h"

#include "mux/check/check_fault.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace corvala::mux {

// The pack's own place: its sector, its VOBU's times, the time into its cell, its cell, and no
// highlight or early end of the video.
void checkPackPlace(const NavLayout &l, int i)
{
    const Vobu &v = l.vobus[size_t(i)];
    auto wrong = [&](const QString &what) { l.wrong(i, what); };
    const TitlePlan &title = l.title;
    const std::vector<Vobu> &vobus = l.vobus;
    const std::vector<qint64> &vobuStart = l.vobuStart, &vobuEnd = l.vobuEnd;
    const qint64 titleEnd = l.titleEnd;
    const QList<int> &cellFirst = l.cellFirst;
    if (v.pci.nv_pck_lbn != v.sector || v.dsi.nv_pck_lbn != v.sector)
        wrong(QStringLiteral("claims sector %1 (PCI) and %2 (DSI): a player that resumes or searches from it "
                             "lands elsewhere")
                  .arg(v.pci.nv_pck_lbn)
                  .arg(v.dsi.nv_pck_lbn));
    // NavLayout sets each expected end to the next VOBU's expected start, so a pack that passes
    // also joins its neighbour without a gap or an overlap. With a frame of 3600 ticks and an
    // expected end of 900000, the last VOBU may end at 900000 to 903600, an earlier one at 900000
    // exactly.
    const qint64 expectedStart = vobuStart[size_t(i)], expectedEnd = vobuEnd[size_t(i)];
    // The title's last VOBU may end up to a frame late: dvdauthor ends it with its last packet.
    const bool endFits = i + 1 == int(vobus.size())
                             ? qint64(v.pci.vobu_e_ptm) >= expectedEnd
                                   && qint64(v.pci.vobu_e_ptm) <= expectedEnd + title.rate.ticks
                             : qint64(v.pci.vobu_e_ptm) == expectedEnd;
    if (qint64(v.pci.vobu_s_ptm) != expectedStart || !endFits)
        wrong(QStringLiteral("gives its VOBU the time %1 to %2 s instead of %3 to %4 s: a player's clock jumps")
                  .arg(seconds(v.pci.vobu_s_ptm - kStartPts), seconds(v.pci.vobu_e_ptm - kStartPts),
                       seconds(expectedStart - kStartPts), seconds(expectedEnd - kStartPts)));
    // Counted from the start of the cell's first VOBU, not from the title's start, so it begins at
    // 0 again in each cell.
    const qint64 elapsed = expectedStart - vobuStart[size_t(cellFirst[v.cell])];
    for (const auto &[time, name] : {std::pair{v.pci.e_eltm, "PCI"}, std::pair{v.dsi.c_eltm, "DSI"}}) {
        // The time is kept in whole frames, so up to one frame of rounding is allowed. bcdTicks
        // gives -1 for an unknown frame rate, which has to be tested by itself: in a cell's first
        // VOBU elapsed is 0, and -1 would lie within a frame of it.
        const qint64 got = bcdTicks(time);
        if (got < 0 || qAbs(got - elapsed) > title.rate.ticks)
            wrong(QStringLiteral("gives %1 s as the time into its cell (%2) instead of %3 s: a player shows a "
                                 "wrong time")
                      .arg(got < 0 ? QStringLiteral("no valid") : seconds(got), QLatin1String(name), seconds(elapsed)));
    }
    // v.cell counts from 0 and the disc counts cells from 1, so a VOBU with v.cell 2 must name
    // cell 3. The whole title is one VOB, hence the fixed 1.
    if (v.dsi.vobu_vob_idn != 1 || v.dsi.vobu_c_idn != v.cell + 1)
        wrong(QStringLiteral("says its VOBU belongs to cell %1 of VOB %2 instead of cell %3 of VOB 1: a player "
                             "loses its place")
                  .arg(v.dsi.vobu_c_idn)
                  .arg(v.dsi.vobu_vob_idn)
                  .arg(v.cell + 1));
    // Both the status and the count must be 0, so a pack with a highlight status set but no
    // buttons is refused as well.
    if (v.highlight.hli_ss != 0 || v.highlight.btn_ns != 0)
        wrong(QStringLiteral("carries highlight information for %1 buttons: a player shows buttons or a highlight "
                             "over the picture")
                  .arg(v.highlight.btn_ns));
    const bool last = i + 1 == int(vobus.size());
    // Only the title's last VOBU may give the video's end: the title's end, or up to a frame later as its end time.
    const qint64 seqEnd = v.pci.vobu_se_e_ptm;
    // Zero means that no end is given and passes in every VOBU, the last one included. The last
    // may instead give a time from titleEnd to one frame after it, the same latitude its end time
    // has above.
    if (seqEnd != 0 && !(last && seqEnd >= titleEnd && seqEnd <= titleEnd + title.rate.ticks))
        wrong(QStringLiteral("says the video ends at %1 s: a player takes the picture to end before the album "
                             "does")
                  .arg(seconds(qint64(v.pci.vobu_se_e_ptm) - kStartPts)));
}

// One VOB, not interleaved: its video runs from the title's start to its end, with no audio gap.
void checkSeamless(const NavLayout &l, int i)
{
    const Vobu &v = l.vobus[size_t(i)];
    auto wrong = [&](const QString &what) { l.wrong(i, what); };
    const std::vector<Vobu> &vobus = l.vobus;
    const sml_pbi_t &sml = v.seamless;
    if (sml.category != 0 || sml.ilvu_ea != 0 || sml.ilvu_sa != 0 || sml.size != 0)
        wrong(QStringLiteral("marks its VOBU as part of an interleaved unit: a player looks for interleaved units "
                             "that are not there"));
    // These two times describe the whole VOB, so each pack must repeat the same pair whatever its
    // index. The end is compared with the last VOBU's own end time and not with titleEnd: that
    // VOBU may end up to a frame late, and then all the packs have to give the late time.
    if (qint64(sml.vob_v_s_s_ptm) != kStartPts || qint64(sml.vob_v_e_e_ptm) != qint64(vobus.back().pci.vobu_e_ptm))
        wrong(QStringLiteral("gives the VOB's video as %1 to %2 s instead of %3 to %4 s: a player joins the "
                             "video at the wrong time")
                  .arg(seconds(qint64(sml.vob_v_s_s_ptm) - kStartPts), seconds(qint64(sml.vob_v_e_e_ptm) - kStartPts),
                       seconds(0), seconds(qint64(vobus.back().pci.vobu_e_ptm) - kStartPts)));
    // The packed struct leaves the gap table unaligned: read it through an aligned copy.
    decltype(sml_pbi_t::vob_a) gaps;
    std::memcpy(gaps, reinterpret_cast<const char *>(&sml) + offsetof(sml_pbi_t, vob_a), sizeof gaps);
    // Each entry has room for two stop times and two gap lengths, and one value other than 0 is
    // enough to refuse it. The message takes the first of each pair unless it is 0: with gap_len1
    // 0 and gap_len2 900 it tells of a gap of 0.010 s.
    for (const auto &a : gaps)
        if (a.stp_ptm1 || a.stp_ptm2 || a.gap_len1 || a.gap_len2)
            wrong(QStringLiteral("declares an audio gap of %1 s at %2 s: a player leaves a gap in the sound")
                      .arg(seconds(a.gap_len1 ? a.gap_len1 : a.gap_len2),
                           seconds(qint64(a.stp_ptm1 ? a.stp_ptm1 : a.stp_ptm2) - kStartPts)));
}

// One angle, no menu: no angle destinations, no buttons, no category bits and no forbidden key.
void checkPlainVobu(const NavLayout &l, int i)
{
    const Vobu &v = l.vobus[size_t(i)];
    auto wrong = [&](const QString &what) { l.wrong(i, what); };
    // Looks at the field's bytes and not at its members, so one test serves bit fields and tables
    // of different types, and reserved bits must be 0 too. The field comes by reference, and
    // sizeof then gives the size of the whole object, not of a pointer.
    const auto zero = [](const auto &field) {
        const auto *b = reinterpret_cast<const char *>(&field);
        return std::all_of(b, b + sizeof field, [](char c) { return c == 0; });
    };
    if (v.pci.vobu_cat != 0)
        wrong(QStringLiteral("gives its VOBU the category %1 instead of 0: a player turns on copy protection of "
                             "its analogue output")
                  .arg(v.pci.vobu_cat, 4, 16, QLatin1Char('0')));
    if (!zero(v.pci.vobu_uop_ctl))
        wrong(QStringLiteral("forbids user operations in its VOBU: a player refuses keys such as the chapter keys"));
    if (!zero(v.angles) || !zero(v.seamlessAngles))
        wrong(QStringLiteral("gives destinations for other camera angles: a player offers angles the album does "
                             "not have"));
    // Stands apart from the button count that checkPackPlace reads, so tables left in a pack whose
    // count is 0 are still refused.
    if (v.buttonTables)
        wrong(QStringLiteral("carries button colours or buttons: a player shows a menu over the picture"));
}

// The program chain's playing times, each cell's and the title's, against its VOBUs.
void checkPlayingTimes(const NavLayout &l)
{
    const TitleTables &t = l.tables;
    const TitlePlan &title = l.title;
    const std::vector<qint64> &vobuStart = l.vobuStart, &vobuEnd = l.vobuEnd;
    const QList<int> &cellFirst = l.cellFirst, &cellLast = l.cellLast;
    // Cells, tracks and the cellFirst and cellLast lists share one index: cell c is track c. Each
    // cell must own at least one VOBU, because NavLayout leaves -1 in both lists for a cell
    // without any, and that is no index.
    for (int c = 0; c < t.cells.size(); ++c) {
        const qint64 length = vobuEnd[size_t(cellLast[c])] - vobuStart[size_t(cellFirst[c])];
        const qint64 got = bcdTicks(t.cells[c].time);
        // A length need not be a whole number of frames, so a frame either way is accepted. At 25
        // frames a second a cell of 901800 ticks (10.02 s) may be given as 10 s (900000) or as 10
        // s and one frame (903600).
        if (got < 0 || qAbs(got - length) > title.rate.ticks)
            fault(QStringLiteral("its cell's playing time is %1 s instead of %2 s: a player shows a wrong length")
                      .arg(got < 0 ? QStringLiteral("no valid time") : seconds(got), seconds(length)),
                  title.tracks[c].number);
    }
    // Measured from the title's own start and end instead of adding up the cells' times: each of
    // those may be a frame off, and the differences would pile up over many tracks. This fault
    // names no track, as it concerns the title as a whole.
    const qint64 total = l.titleEnd - kStartPts;
    const qint64 got = bcdTicks(t.time);
    if (got < 0 || qAbs(got - total) > title.rate.ticks)
        fault(QStringLiteral("the title's playing time is %1 s instead of %2 s: a player shows a wrong length")
                  .arg(got < 0 ? QStringLiteral("no valid time") : seconds(got), seconds(total)));
}

} // namespace corvala::mux
