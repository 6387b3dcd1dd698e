/*
 * Turns a title plan, still pictures and a burner's device name into the argument lists and
 * control text that ffmpeg, dvdauthor and xorriso take; no process is started here. For authoring,
 * the XML puts chapter times through the tick formatter and paths through the escaper, and the
 * palette text is the content for the file that XML names. For stills, one filter chain per output
 * is joined into a single ffmpeg graph. The functions keep no state between calls, so they can be
 * called in any order.
 */
#include "mux/run/tool_commands.h"

#include "mux/input/mux_error.h"
#include "mux/stream/title_plan.h"

#include <QFileInfo>

namespace corvala::mux {

namespace {

// The pixel shape that makes a 720-wide frame 4:3: 720 * 16/15 = 768 by 576, and 720 * 8/9 = 640
// by 480.
QString sarOf(VideoStandard s)
{
    return s == VideoStandard::Pal ? QStringLiteral("16/15") : QStringLiteral("8/9");
}

QString rateOf(VideoStandard s)
{
    return s == VideoStandard::Pal ? QStringLiteral("25") : QStringLiteral("30000/1001");
}

QString fileArg(const QString &path)
{
    // "file:" keeps ffmpeg from reading a protocol or an option out of the path.
    return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
}

} // namespace

// Works on whole code points, not UTF-16 units, so a character outside the basic plane becomes one
// reference: U+1F3B5 gives &#127925;. The result is pure ASCII and reads the same whatever
// ASCII-based encoding the XML is saved in.
QString xmlAttribute(const QString &text)
{
    QString out;
    out.reserve(text.size());
    const QList<uint> codes = text.toUcs4();
    for (uint c : codes) {
        // Each continue belongs to the for loop, so an escaped character skips the checks below.
        switch (c) {
        case '&': out += QLatin1String("&amp;"); continue;
        case '<': out += QLatin1String("&lt;"); continue;
        case '>': out += QLatin1String("&gt;"); continue;
        case '"': out += QLatin1String("&quot;"); continue;
        case '\'': out += QLatin1String("&apos;"); continue;
        default: break;
        }
        // XML 1.0 forbids these characters even as numeric references, so escaping cannot save
        // them.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            throw MuxError(QStringLiteral("The path %1 holds a control character that dvdauthor's XML cannot carry.")
                               .arg(text));
        // Tab, line feed and carriage return go out as references because a parser turns literal
        // ones in an attribute into spaces, which would change the path.
        if (c < 0x20 || c >= 0x7F)
            out += QStringLiteral("&#%1;").arg(c);
        else
            out += QChar(char16_t(c));
    }
    return out;
}

// Ticks are 1/90000 s. Adding half the divisor rounds to the nearest microsecond: 3003 ticks give
// 33367, printed as 0:00:00.033367. Hours are neither padded nor wrapped.
QString dvdauthorTime(qint64 ticks)
{
    const qint64 micro = (ticks * 1000000 + 45000) / 90000;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(micro / 3600000000LL)
        .arg(micro / 60000000LL % 60, 2, 10, QLatin1Char('0'))
        .arg(micro / 1000000LL % 60, 2, 10, QLatin1Char('0'))
        .arg(micro % 1000000LL, 6, 10, QLatin1Char('0'));
}

QString dvdauthorXml(const TitlePlan &title, VideoStandard standard, const QString &vobFile, const QString &paletteFile,
                     bool subtitles)
{
    const bool pal = standard == VideoStandard::Pal;
    const QString video = QStringLiteral("<video format=\"%1\" aspect=\"4:3\"/>").arg(pal ? "pal" : "ntsc");
    // The one video element fills both %1 places, so menus and titles declare the same format.
    QString x = QStringLiteral("<dvdauthor>\n <vmgm>\n  <fpc>jump title 1;</fpc>\n  <menus>%1</menus>\n </vmgm>\n"
                               " <titleset>\n  <titles>\n   %1\n")
                    .arg(video);
    // Only LPCM takes its rate and sample size from the title; the other kinds are declared at 48
    // kHz, and whatever is not DTS is named ac3.
    if (title.audioKind == TrackAudioKind::Lpcm)
        x += QStringLiteral("   <audio format=\"pcm\" samplerate=\"%1khz\" quant=\"%2bps\" channels=\"%3\"/>\n")
                 .arg(title.sampleRate / 1000)
                 .arg(title.bits)
                 .arg(title.channels);
    else
        x += QStringLiteral("   <audio format=\"%1\" samplerate=\"48khz\" channels=\"%2\"/>\n")
                 .arg(title.audioKind == TrackAudioKind::Dts ? "dts" : "ac3")
                 .arg(title.channels);
    if (subtitles)
        x += QStringLiteral("   <subpicture/>\n");
    // Without subtitles paletteFile is ignored and may be empty.
    x += subtitles ? QStringLiteral("   <pgc palette=\"%1\">\n").arg(xmlAttribute(paletteFile)) : QStringLiteral("   <pgc>\n");
    // Audio stream 0, and sub-picture stream 0 shown, so the forced subtitles need no choice by the viewer.
    x += subtitles ? QStringLiteral("    <pre>audio=0; subtitle=64;</pre>\n") : QStringLiteral("    <pre>audio=0;</pre>\n");
    // Chapter times count from the first frame; each lands on the VOBU its track's GOP starts.
    QStringList chapters;
    for (const TitleTrack &t : title.tracks)
        chapters << dvdauthorTime(title.frameTime(t.chapterFrame));
    // Both values go in through one arg() call: chained calls would take a "%2" inside the file's
    // path for the chapters' place.
    x += QStringLiteral("    <vob file=\"%1\" chapters=\"%2\"/>\n").arg(xmlAttribute(vobFile), chapters.join(QLatin1Char(',')));
    x += QStringLiteral("   </pgc>\n  </titles>\n </titleset>\n</dvdauthor>\n");
    return x;
}

// The paths are passed as given, so relative ones resolve against the child's working folder.
QStringList dvdauthorArguments(const QString &outputFolder, const QString &xmlFile)
{
    return {QStringLiteral("-o"), outputFolder, QStringLiteral("-x"), xmlFile};
}

// Masking drops the top byte, which keeps each line at six digits: 0x120080FF gives 0080ff.
QString paletteFileText(const std::array<quint32, 16> &rgb)
{
    QString out;
    for (quint32 c : rgb)
        out += QStringLiteral("%1\n").arg(c & 0xFFFFFFu, 6, 16, QLatin1Char('0'));
    return out;
}

namespace {

// The filter that letterboxes a picture to the frame.
QString stillFilter(QSize size, VideoStandard standard, double blur)
{
    const int fw = 720, fh = standard == VideoStandard::Pal ? 576 : 480;
    int w = fw, h = fh;
    // A picture of exactly the frame's size, or of unknown size, fills the frame without bars.
    if (size != QSize(fw, fh) && size.width() > 0 && size.height() > 0) {
        // Letterbox: keep the picture's own shape (square pixels) inside the 4:3 frame.
        const double aspect = double(size.width()) / size.height();
        // Halving, rounding and doubling keeps the size even, as 4:2:0 chroma needs. In PAL,
        // 1920x1080 becomes 720x432; in NTSC, a square picture becomes 540x480. The minimum of 2
        // keeps extreme shapes from vanishing.
        if (aspect > 4.0 / 3.0)
            h = std::max(2, int(std::lround(fh * (4.0 / 3.0) / aspect / 2.0)) * 2);
        else
            w = std::max(2, int(std::lround(fw * aspect / (4.0 / 3.0) / 2.0)) * 2);
    }
    // Offsets are rounded down to even numbers to stay on the chroma grid: a height of 434 in 576
    // leaves 71 above, which becomes 70.
    const int x = (fw - w) / 2 / 2 * 2, y = (fh - h) / 2 / 2 * 2;
    // Coded interlaced (progressive_sequence 0, top field first) as DVD-Video requires.
    QString filter = QStringLiteral("scale=%1:%2:flags=lanczos,pad=%3:%4:%5:%6:black,setsar=%7,format=yuv420p,setfield=tff")
                         .arg(w).arg(h).arg(fw).arg(fh).arg(x).arg(y).arg(sarOf(standard));
    // Put first, the blur runs before scaling, so sigma counts the source picture's pixels.
    if (blur > 0)
        filter.prepend(QStringLiteral("gblur=sigma=%1,").arg(blur, 0, 'f', 1));
    return filter;
}

const QStringList kQuiet{QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                         QStringLiteral("error"), QStringLiteral("-y")};

} // namespace

// An empty picture path means BMPs arrive back to back on standard input; otherwise the one named
// file is read. All pictures of a run must have the given size, since each branch's scaling is
// worked out once. Outputs must not be empty, and their picture numbers count from 0 in input
// order.
QStringList stillRunArguments(const QString &picture, QSize size, int count, VideoStandard standard,
                              const QList<StillOutput> &outputs)
{
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y")};
    if (picture.isEmpty()) {
        args << QStringLiteral("-f") << QStringLiteral("bmp_pipe") << QStringLiteral("-framerate") << rateOf(standard)
             << QStringLiteral("-i") << QStringLiteral("pipe:0");
    } else {
        args.prepend(QStringLiteral("-nostdin"));
        const QString decoder = QFileInfo(picture).suffix().toLower() == QLatin1String("tga") ? QStringLiteral("targa")
                                                                                             : QStringLiteral("bmp");
        // Pattern type none makes a "%03d" in the file name plain text instead of an image
        // sequence.
        args << QStringLiteral("-f") << QStringLiteral("image2") << QStringLiteral("-pattern_type") << QStringLiteral("none")
             << QStringLiteral("-framerate") << rateOf(standard) << QStringLiteral("-c:v") << decoder
             << QStringLiteral("-i") << fileArg(picture);
    }
    // The decoded pictures go to each output's branch, which keeps those it takes.
    QStringList graph;
    // A stream can feed only one filter, hence the split; two outputs give [0:v]split=2[i0][i1].
    QString split = QStringLiteral("[0:v]split=%1").arg(outputs.size());
    for (int o = 0; o < outputs.size(); ++o)
        split += QStringLiteral("[i%1]").arg(o);
    graph << split;
    for (int o = 0; o < outputs.size(); ++o) {
        QString branch = QStringLiteral("[i%1]").arg(o);
        // Pictures 0 and 2 of three give select=eq(n\,0)+eq(n\,2), where a nonzero sum keeps the
        // frame. The backslash stops the comma from ending the filter. Comparing sizes relies on
        // the numbers being distinct.
        if (outputs[o].pictures.size() < count) {
            QStringList which;
            for (int p : outputs[o].pictures)
                which << QStringLiteral("eq(n\\,%1)").arg(p);
            branch += QStringLiteral("select=%1,").arg(which.join(QLatin1Char('+')));
        }
        graph << branch + stillFilter(size, standard, outputs[o].blur) + QStringLiteral("[o%1]").arg(o);
    }
    // Runs go side by side, one to a core: with one thread each, none is spent handing work between threads.
    args << QStringLiteral("-filter_threads") << QStringLiteral("1") << QStringLiteral("-filter_complex")
         << graph.join(QLatin1Char(';'));
    for (const StillOutput &o : outputs)
        args << QStringLiteral("-map") << QStringLiteral("[o%1]").arg(&o - outputs.data()) << QStringLiteral("-fps_mode")
             << QStringLiteral("passthrough") << QStringLiteral("-c:v") << QStringLiteral("mpeg2video")
             << QStringLiteral("-threads") << QStringLiteral("1")
             << QStringLiteral("-q:v") << QString::number(o.quantiser) << QStringLiteral("-g") << QStringLiteral("1")
             << QStringLiteral("-bf") << QStringLiteral("0") << QStringLiteral("-sc_threshold")
             << QStringLiteral("1000000000") << QStringLiteral("-flags") << QStringLiteral("+cgop+ildct+ilme")
             << QStringLiteral("-aspect") << QStringLiteral("4:3") << QStringLiteral("-f")
             << QStringLiteral("mpeg2video") << fileArg(o.file);
    return args;
}

// Frames are compared pair by pair, so both streams must hold the same pictures in the same order.
// The statistics name enters the filter text unescaped and must be free of filter syntax such as
// colons or commas. The null output discards the video; the figures are in the statistics file.
QStringList psnrArguments(const QString &lowered, const QString &reference, const QString &statsName)
{
    // Beside the muxing and dvdauthor: one thread.
    return kQuiet + QStringList{QStringLiteral("-threads"), QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("mpegvideo"),
            QStringLiteral("-i"), fileArg(lowered), QStringLiteral("-threads"), QStringLiteral("1"), QStringLiteral("-f"),
            QStringLiteral("mpegvideo"), QStringLiteral("-i"), fileArg(reference), QStringLiteral("-filter_threads"),
            QStringLiteral("1"), QStringLiteral("-lavfi"), QStringLiteral("[0:v][1:v]psnr=stats_file=%1").arg(statsName),
            QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
}

// Startup files could change what these runs do: -no_rc, valid only as the first argument, skips them.
QStringList xorrisoWritersArguments()
{
    return {QStringLiteral("-no_rc"), QStringLiteral("-devices")};
}

// xorriso carries out its commands in order, so the device must be named before the queries about
// it.
QStringList xorrisoMediumArguments(const QString &device)
{
    return {QStringLiteral("-no_rc"), QStringLiteral("-outdev"), device, QStringLiteral("-toc"),
            QStringLiteral("-tell_media_space")};
}

// After -as cdrecord the arguments follow cdrecord's syntax, so -no_rc has to stand before it. The
// padding is given in whole KiB, any remainder dropped.
QStringList xorrisoBurnArguments(const QString &device, const QString &image)
{
    // An absolute path never reads as an option or as "-", standard input.
    return {QStringLiteral("-no_rc"), QStringLiteral("-as"), QStringLiteral("cdrecord"), QStringLiteral("-v"),
            QStringLiteral("dev=") + device, QStringLiteral("padsize=%1k").arg(kBurnPadBytes / 1024),
            QFileInfo(image).absoluteFilePath()};
}

} // namespace corvala::mux
