#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

namespace corvala {

struct ProjectModel;

inline constexpr int kFrameWidth = 720;
inline constexpr int kPalHeight = 576;
inline constexpr int kNtscHeight = 480;
// The muxer maps pure black to the text colour and everything else to the transparent background.
inline const QColor kSubtitleBackground{192, 192, 192};
inline const QColor kSubtitleText{0, 0, 0};

// Character count of the longest subtitle of slots 0 .. trackcount-1.
int longestSubtitle(const ProjectModel &model, int trackcount);
// Point size F shared by all subtitles of a build: 750 / M, kept within 10 .. 50, whole part.
// Throws RuntimeError 6 when M x 8 leaves 16 bits (M above 4095).
int subtitleFontSize(int longest);
// Left edge of a line of length characters at F points: 360 - 0.4 x F x length, rounded.
int subtitleX(int fontSize, int length);
// Top edge of the line: two thirds of the frame height less 0.4 x F.
float subtitleY(int fontSize, int frameHeight);

// The font family used: "Courier New", or "Liberation Mono" where it is missing.
QString subtitleFontFamily();
// A 720 x frameHeight frame with the text drawn in black on grey; only those two colours.
QImage renderSubtitle(const QString &text, int fontSize, int frameHeight);
// A 24-bit uncompressed Windows bitmap of image.
QByteArray encodeBmp24(const QImage &image);

// Draws the subtitle of every slot 0 .. trackcount-1 and saves it as "subpict" + t + ".bmp" in
// muxmanFolder (t = slot + 1). Throws RuntimeError when a file cannot be written.
void saveSubtitleBitmaps(const ProjectModel &model, int trackcount, const QString &muxmanFolder, int frameHeight);

} // namespace corvala
