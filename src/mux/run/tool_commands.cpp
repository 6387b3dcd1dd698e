#include "mux/run/tool_commands.h"

#include "mux/input/mux_error.h"
#include "mux/stream/title_plan.h"

#include <QFileInfo>

namespace corvala::mux {

namespace {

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

QString xmlAttribute(const QString &text)
{
    QString out;
    out.reserve(text.size());
    const QList<uint> codes = text.toUcs4();
    for (uint c : codes) {
        switch (c) {
        case '&': out += QLatin1String("&amp;"); continue;
        case '<': out += QLatin1String("&lt;"); continue;
        case '>': out += QLatin1String("&gt;"); continue;
        case '"': out += QLatin1String("&quot;"); continue;
        case '\'': out += QLatin1String("&apos;"); continue;
        default: break;
        }
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            throw MuxError(QStringLiteral("The path %1 holds a control character that dvdauthor's XML cannot carry.")
                               .arg(text));
        if (c < 0x20 || c >= 0x7F)
            out += QStringLiteral("&#%1;").arg(c);
        else
            out += QChar(char16_t(c));
    }
    return out;
}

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
    QString x = QStringLiteral("<dvdauthor>\n <vmgm>\n  <fpc>jump title 1;</fpc>\n  <menus>%1</menus>\n </vmgm>\n"
                               " <titleset>\n  <titles>\n   %1\n")
                    .arg(video);
    x += QStringLiteral("   <audio format=\"pcm\" samplerate=\"%1khz\" quant=\"%2bps\" channels=\"%3\"/>\n")
             .arg(title.sampleRate / 1000)
             .arg(title.bits)
             .arg(title.channels);
    if (subtitles)
        x += QStringLiteral("   <subpicture/>\n");
    x += subtitles ? QStringLiteral("   <pgc palette=\"%1\">\n").arg(xmlAttribute(paletteFile)) : QStringLiteral("   <pgc>\n");
    // Audio stream 0, and sub-picture stream 0 shown, so the forced subtitles need no choice by the viewer.
    x += subtitles ? QStringLiteral("    <pre>audio=0; subtitle=64;</pre>\n") : QStringLiteral("    <pre>audio=0;</pre>\n");
    // Chapter times count from the first frame; each lands on the VOBU its track's GOP starts.
    QStringList chapters;
    for (const TitleTrack &t : title.tracks)
        chapters << dvdauthorTime(title.frameTime(t.chapterFrame));
    x += QStringLiteral("    <vob file=\"%1\" chapters=\"%2\"/>\n").arg(xmlAttribute(vobFile), chapters.join(QLatin1Char(',')));
    x += QStringLiteral("   </pgc>\n  </titles>\n </titleset>\n</dvdauthor>\n");
    return x;
}

QStringList dvdauthorArguments(const QString &outputFolder, const QString &xmlFile)
{
    return {QStringLiteral("-o"), outputFolder, QStringLiteral("-x"), xmlFile};
}

QString paletteFileText(const std::array<quint32, 16> &rgb)
{
    QString out;
    for (quint32 c : rgb)
        out += QStringLiteral("%1\n").arg(c & 0xFFFFFFu, 6, 16, QLatin1Char('0'));
    return out;
}

namespace {

// The filter that letterboxes the picture to the frame and repeats it into one GOP.
QString stillFilter(QSize size, VideoStandard standard, int gopLength, double blur)
{
    const int fw = 720, fh = standard == VideoStandard::Pal ? 576 : 480;
    int w = fw, h = fh;
    if (size != QSize(fw, fh) && size.width() > 0 && size.height() > 0) {
        // Letterbox: keep the picture's own shape (square pixels) inside the 4:3 frame.
        const double aspect = double(size.width()) / size.height();
        if (aspect > 4.0 / 3.0)
            h = std::max(2, int(std::lround(fh * (4.0 / 3.0) / aspect / 2.0)) * 2);
        else
            w = std::max(2, int(std::lround(fw * aspect / (4.0 / 3.0) / 2.0)) * 2);
    }
    const int x = (fw - w) / 2 / 2 * 2, y = (fh - h) / 2 / 2 * 2;
    // The picture once, repeated into one GOP, coded interlaced (progressive_sequence 0, top field
    // first) as DVD-Video requires.
    QString filter = QStringLiteral("scale=%1:%2:flags=lanczos,pad=%3:%4:%5:%6:black,setsar=%7,format=yuv420p,"
                                    "loop=loop=-1:size=1,trim=end_frame=%8,setfield=tff")
                         .arg(w).arg(h).arg(fw).arg(fh).arg(x).arg(y).arg(sarOf(standard)).arg(gopLength);
    if (blur > 0)
        filter.prepend(QStringLiteral("gblur=sigma=%1,").arg(blur, 0, 'f', 1));
    return filter;
}

QStringList stillInput(const QString &picture, VideoStandard standard)
{
    const QString decoder = QFileInfo(picture).suffix().toLower() == QLatin1String("tga") ? QStringLiteral("targa")
                                                                                         : QStringLiteral("bmp");
    return {QStringLiteral("-f"), QStringLiteral("image2"), QStringLiteral("-pattern_type"), QStringLiteral("none"),
            QStringLiteral("-framerate"), rateOf(standard), QStringLiteral("-c:v"), decoder, QStringLiteral("-i"),
            fileArg(picture)};
}

QStringList stillOutput(int quantiser, int gopLength, qint64 maxRate, int vbvBits, const QString &output)
{
    return {QStringLiteral("-c:v"), QStringLiteral("mpeg2video"), QStringLiteral("-q:v"), QString::number(quantiser),
            QStringLiteral("-g"), QString::number(gopLength), QStringLiteral("-bf"), QStringLiteral("0"),
            QStringLiteral("-sc_threshold"), QStringLiteral("1000000000"), QStringLiteral("-flags"),
            QStringLiteral("+cgop+ildct+ilme"), QStringLiteral("-maxrate"), QString::number(maxRate),
            QStringLiteral("-bufsize"), QString::number(vbvBits), QStringLiteral("-aspect"), QStringLiteral("4:3"),
            QStringLiteral("-f"), QStringLiteral("mpeg2video"), fileArg(output)};
}

const QStringList kQuiet{QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                         QStringLiteral("error"), QStringLiteral("-y")};

} // namespace

QStringList stillGopArguments(const QString &picture, QSize size, VideoStandard standard, int quantiser, int gopLength,
                              qint64 maxRate, int vbvBits, const QString &output, double blur)
{
    return kQuiet + stillInput(picture, standard) + QStringList{QStringLiteral("-vf"), stillFilter(size, standard, gopLength, blur)}
           + stillOutput(quantiser, gopLength, maxRate, vbvBits, output);
}

QStringList stillGopsArguments(const QList<StillSource> &pictures, VideoStandard standard, int quantiser, int gopLength,
                               qint64 maxRate, int vbvBits, double blur)
{
    QStringList args = kQuiet;
    QStringList graph;
    for (int i = 0; i < pictures.size(); ++i) {
        args += stillInput(pictures[i].picture, standard);
        graph << QStringLiteral("[%1:v]%2[o%1]").arg(i).arg(stillFilter(pictures[i].size, standard, gopLength, blur));
    }
    args << QStringLiteral("-filter_complex") << graph.join(QLatin1Char(';'));
    for (int i = 0; i < pictures.size(); ++i)
        args += QStringList{QStringLiteral("-map"), QStringLiteral("[o%1]").arg(i)}
                + stillOutput(quantiser, gopLength, maxRate, vbvBits, pictures[i].output);
    return args;
}

QStringList stillStepsArguments(const QString &picture, QSize size, VideoStandard standard,
                                const QList<StillStepOutput> &steps, int gopLength, qint64 maxRate, int vbvBits)
{
    QStringList args = kQuiet + stillInput(picture, standard);
    // The decoded picture goes once to each step's own chain.
    QString graph = QStringLiteral("[0:v]split=%1").arg(steps.size());
    for (int i = 0; i < steps.size(); ++i)
        graph += QStringLiteral("[s%1]").arg(i);
    for (int i = 0; i < steps.size(); ++i)
        graph += QStringLiteral(";[s%1]%2[o%1]").arg(i).arg(stillFilter(size, standard, gopLength, steps[i].blur));
    args << QStringLiteral("-filter_complex") << graph;
    for (int i = 0; i < steps.size(); ++i)
        args += QStringList{QStringLiteral("-map"), QStringLiteral("[o%1]").arg(i)}
                + stillOutput(steps[i].quantiser, gopLength, maxRate, vbvBits, steps[i].output);
    return args;
}

QStringList psnrArguments(const QString &lowered, const QString &reference)
{
    return {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("info"),
            QStringLiteral("-f"), QStringLiteral("mpegvideo"), QStringLiteral("-i"), fileArg(lowered),
            QStringLiteral("-f"), QStringLiteral("mpegvideo"), QStringLiteral("-i"), fileArg(reference),
            QStringLiteral("-lavfi"), QStringLiteral("[0:v][1:v]psnr"), QStringLiteral("-frames:v"), QStringLiteral("1"),
            QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
}

} // namespace corvala::mux
