// Builds the main window's controls at their design positions (twips / 15 = pixels).
#include "ui/main_window/velmarch.h"

#include "model/project_file.h"
#include "ui/design_layout.h"
#include "ui/main_window/subtitle_swatch.h"

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace corvala {

namespace {

// Joins a name and an index with an underscore: indexed("Shape3", 24) gives "Shape3_24", so each
// element of a control array has an object name of its own.
QString indexed(const char *name, int i)
{
    return QString::fromLatin1(name) + QLatin1Char('_') + QString::number(i);
}

void setColour(QWidget *w, QPalette::ColorRole role, const QColor &c)
{
    QPalette p = w->palette();
    p.setColor(role, c);
    w->setPalette(p);
}

// The font goes in before adjustSize, which fits the label to its text. Callers place labels
// without a width and height, and place() then only moves them, so this size stays.
QLabel *label(QWidget *parent, const QString &text, const QColor &colour, const QFont &font)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font);
    setColour(l, QPalette::WindowText, colour);
    l->adjustSize();
    return l;
}

// A frame drawn as the design draws it: its interior exactly in its colour, an etched border, the title
// over the border's top line, the controls placed from the frame's corner below the title.
class DesignFrame : public QGroupBox
{
public:
    using QGroupBox::QGroupBox;

protected:
    // Draws everything itself and does not call QGroupBox::paintEvent, so the style adds no border
    // or title of its own. Fill and title take the palette's Window and WindowText, which frame()
    // sets.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const QColor background = palette().color(QPalette::Window);
        p.fillRect(rect(), background);
        const QFontMetrics fm(font());
        // The top line runs half the ascent down, behind the middle of the title: an ascent of 12
        // puts it at 6. drawRect with a one-pixel pen covers one pixel more than the rectangle's
        // width and height, hence the -1 at the right and bottom.
        const QRect border = rect().adjusted(0, fm.ascent() / 2, -1, -1);
        p.setPen(QColor(128, 128, 128));
        p.drawRect(border.adjusted(0, 0, -1, -1));
        p.setPen(Qt::white);
        // The white outline lies one pixel right of and below the grey one, and the pair looks
        // like a groove. In a frame 100 pixels wide, grey covers columns 0 to 98 and white 1 to
        // 99.
        p.drawRect(border.adjusted(1, 1, 0, 0));
        // This patch wipes the border where the title goes. Its 4 extra pixels leave 2 on each
        // side of the text, which starts 2 pixels in.
        const QRect titleRect(6, 0, fm.horizontalAdvance(title()) + 4, fm.ascent() + 1);
        p.fillRect(titleRect, background);
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(titleRect.left() + 2, fm.ascent(), title());
    }
};

QGroupBox *frame(QWidget *parent, const QString &title, const QColor &background, const QColor &titleColour,
                 const QFont &titleFont)
{
    auto *f = new DesignFrame(title, parent);
    f->setFont(titleFont);
    f->setAutoFillBackground(true);
    QPalette p = f->palette();
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, titleColour);
    f->setPalette(p);
    return f;
}

// The outline lets mouse events through and has no fill, so it neither blocks nor tints what it
// surrounds. The style sheet takes its numbers from border: kDarkRed gives rgb(192, 0, 0).
QFrame *rectangle(QWidget *parent, const QColor &border)
{
    auto *r = new QFrame(parent);
    r->setAttribute(Qt::WA_TransparentForMouseEvents);
    r->setStyleSheet(QStringLiteral("QFrame { border: 1px solid rgb(%1, %2, %3); background: transparent; }")
                         .arg(border.red()).arg(border.green()).arg(border.blue()));
    return r;
}

const QColor kDarkBlue(0, 0, 192), kDarkRed(192, 0, 0), kFrameTitle(0, 64, 64), kGrey224(224, 224, 224);

// The fonts come from functions, not from constants as the colours do: a QFont needs the
// application object, which does not exist yet when file-level constants are built.
QFont text825()
{
    return uiFont(8.25, false);
}

QFont bold825()
{
    return uiFont(8.25, true);
}

QFont bold975()
{
    return uiFont(9.75, true);
}

QFont bold12()
{
    return uiFont(12, true);
}

// A box that takes as long a value as a project file gives back.
template <typename Box>
Box *valueBox(QWidget *parent, const QString &name, int left, int top, int width)
{
    auto *b = place(new Box(parent), name, left, top, width, 285);
    b->setFont(text825());
    // QLineEdit stops at 32767 characters unless told otherwise. A longer value would be cut on
    // its way into the box, and a slot filled from the box's text would lose the rest.
    b->setMaxLength(int(kMaxProjectValue));
    return b;
}

// The boxes whose caret goes to the end.
CaretEndLineEdit *box(QWidget *parent, const QString &name, int left, int top, int width)
{
    return valueBox<CaretEndLineEdit>(parent, name, left, top, width);
}

QPushButton *selectButton(QWidget *parent, const QString &caption, const QString &name, int left, int top, int width)
{
    auto *b = place(new QPushButton(caption, parent), name, left, top, width, 285);
    b->setFont(text825());
    return b;
}

} // namespace

// The controls lie on a canvas of the design's size, in a scroll area that shows all of it when the
// screen has room (fitToScreen); it joins the area once the controls are on it.
void Velmarch::createCanvas()
{
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("canvasScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->viewport()->setAutoFillBackground(true);
    m_canvas = new QWidget(m_scroll->viewport());
    m_canvas->setObjectName(QStringLiteral("canvas"));
    // 14880 by 11010 twips is 992 by 734 pixels. fitToScreen measures the screen against this
    // size.
    m_canvas->setFixedSize(px(14880), px(11010));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scroll);
    setFixedSize(m_canvas->size());
}

// The order counts. The canvas is the parent of most controls and comes first, rectangles lie
// below what is created after them, nameControls needs the finished rows and buttons, and the
// banner comes last to lie on top.
void Velmarch::createControls()
{
    setWindowTitle(QStringLiteral("Corvala") + QStringLiteral("  ") +
                   QStringLiteral("(PCM 48-96 kHz / 16-24 bit DVD-V disc)") + QStringLiteral(" - v.1.02"));
    setWindowIcon(QIcon(QStringLiteral(":/corvala/icon.png")));
    setAutoFillBackground(true);
    setColour(this, QPalette::Window, QColor(255, 255, 128));
    setFont(text825());
    createCanvas();

    createRectangles();
    createProjectFrame();
    createStandardFrame();
    createSettings();
    createAutoLoadFrame();
    createGroupOptions();
    for (int r = 0; r < kRows; ++r)
        createRow(r);
    nameControls();
    createLogo();
    m_scroll->setWidget(m_canvas);
}

// Rectangles first, so that every control lies above them.
void Velmarch::createRectangles()
{
    Shape3[24] = place(rectangle(m_canvas, QColor(0, 128, 0)), indexed("Shape3", 24), 3720, 150, 11055, 855);
    Shape3[25] = place(rectangle(m_canvas, kDarkRed), indexed("Shape3", 25), 840, 1560, 6375, 375);
    for (int r = 0; r < kRows; ++r) {
        // Elements 24 and 25 are the two outlines above, so the outline of row 24 goes to element
        // 26, where showGroup looks for it.
        const int index = r < 24 ? r : 26;
        // Rows are 360 twips (24 pixels) apart but their outlines 375 twips (25 pixels) high, so
        // neighbours share one line instead of drawing two. Row 0 covers pixels 128 to 152 and row
        // 1 starts at 152.
        Shape3[index] = place(rectangle(m_canvas, kDarkRed), indexed("Shape3", index), 840, 1920 + 360 * r, 13935, 375);
    }
}

void Velmarch::createProjectFrame()
{
    Frame2 = place(frame(m_canvas, QStringLiteral("Project"), kGrey224, kFrameTitle, bold975()), QStringLiteral("Frame2"),
                   360, 210, 3135, 705);
    auto projectButton = [&](const QString &caption, const QString &name, int left, int width) {
        auto *b = place(new QPushButton(caption, Frame2), name, left, 285, width, 315);
        b->setFont(bold975());
        return b;
    };
    loadprogetto = projectButton(QStringLiteral("&Load"), QStringLiteral("loadprogetto"), 120, 945);
    saveprogetto = projectButton(QStringLiteral("&Save"), QStringLiteral("saveprogetto"), 1200, 825);
    newprogetto = projectButton(QStringLiteral("&New"), QStringLiteral("newprogetto"), 2160, 825);
}

void Velmarch::createStandardFrame()
{
    Frame1 = place(frame(m_canvas, QStringLiteral("Standard"), kGrey224, kDarkRed, bold825()), QStringLiteral("Frame1"),
                   3840, 240, 1095, 705);
    // Radio buttons exclude one another within one parent, so this pair is independent of the
    // autoenab pair in Frame3.
    palntsc[0] = place(new QRadioButton(QStringLiteral("&PAL"), Frame1), indexed("palntsc", 0), 120, 210, 735, 195);
    palntsc[1] = place(new QRadioButton(QStringLiteral("N&TSC"), Frame1), indexed("palntsc", 1), 120, 450, 750, 195);
    for (auto *o : palntsc) {
        o->setFont(text825());
        // Children inherit the frame's palette; without this the captions would take its title
        // colour.
        setColour(o, QPalette::WindowText, Qt::black);
    }
    // One of the pair has to be on: stateToSave and createInputs ask palntsc[0] alone and take its
    // being off as the other standard.
    palntsc[0]->setChecked(true);
}

// The name, provider and the two paths with their labels, and the Create button.
void Velmarch::createSettings()
{
    auto settingsLabel = [&](const QString &text, const QString &name, int left, int top) {
        return place(label(m_canvas, text, kDarkBlue, bold825()), name, left, top);
    };
    Labnome = settingsLabel(QStringLiteral("Name"), QStringLiteral("Labnome"), 5520, 285);
    // nome and provider are plain ValueBox, whose caret stays where the user puts it; the path
    // boxes come from box() and jump to their end.
    nome = valueBox<ValueBox>(m_canvas, QStringLiteral("nome"), 6120, 240, 1485);
    Labprovider = settingsLabel(QStringLiteral("Provider ID"), QStringLiteral("Labprovider"), 5070, 645);
    provider = valueBox<ValueBox>(m_canvas, QStringLiteral("provider"), 6120, 600, 1485);
    Label1 = settingsLabel(QStringLiteral("Muxman path"), QStringLiteral("Label1"), 9000, 285);
    Muxmanpath = box(m_canvas, QStringLiteral("Muxmanpath"), 10320, 240, 2325);
    Selmuxpath = selectButton(m_canvas, QStringLiteral("Select"), QStringLiteral("Selmuxpath"), 12720, 240, 825);
    Laboutput = settingsLabel(QStringLiteral("Output path (VIDEO_TS dir.)"), QStringLiteral("Laboutput"), 7800, 645);
    Percorsodioutput = box(m_canvas, QStringLiteral("Percorsodioutput"), 10320, 600, 2325);
    Seloutpath = selectButton(m_canvas, QStringLiteral("Select"), QStringLiteral("Seloutpath"), 12720, 600, 825);
    Realizza = place(new QPushButton(QStringLiteral("&Create"), m_canvas), QStringLiteral("Realizza"), 13695, 360, 990, 495);
    Realizza->setFont(bold12());
}

void Velmarch::createAutoLoadFrame()
{
    Frame3 = place(frame(m_canvas, QStringLiteral("Auto-load tracks and images"), QColor(255, 192, 192), kFrameTitle,
                         bold975()),
                   QStringLiteral("Frame3"), 10800, 1320, 3375, 540);
    autoenab[0] = place(new QRadioButton(QStringLiteral("Disable"), Frame3), indexed("autoenab", 0), 120, 270, 975, 195);
    autoenab[1] = place(new QRadioButton(QStringLiteral("Enable"), Frame3), indexed("autoenab", 1), 1200, 270, 975, 195);
    for (auto *o : autoenab) {
        o->setFont(bold825());
        setColour(o, QPalette::WindowText, Qt::black);
    }
    autoenab[0]->setChecked(true);
    autobuild = place(new QPushButton(QStringLiteral("Load"), Frame3), QStringLiteral("autobuild"), 2400, 270, 825, 240);
    autobuild->setFont(bold825());
    // Matches the Disable choice above; no handler is connected yet that would do it.
    autobuild->setEnabled(false);
}

// The group options, then the banner's button beside them.
void Velmarch::createGroupOptions()
{
    const int groupLeft[kGroups] = {1080, 2640, 4200, 5760};
    for (int g = 0; g < kGroups; ++g) {
        // The ampersand before the number lets Alt with that digit choose the group.
        Option1[g] = place(new QRadioButton(QStringLiteral("Group &%1").arg(g + 1), m_canvas), indexed("Option1", g),
                           groupLeft[g], 1590, 1335, 315);
        Option1[g]->setFont(bold12());
        setColour(Option1[g], QPalette::WindowText, kDarkBlue);
    }
    // Runs before connectEvents, so showGroup is not called; createRow writes the labels of the
    // first group itself.
    Option1[0]->setChecked(true);

    Command1 = place(new QPushButton(m_canvas), QStringLiteral("Command1"), 14400, 1560, 225, 240);
    Command1->setFont(bold825());
}

// One row: track, image and subtitle, each with its label, box and button, and the subtitle's swatch.
void Velmarch::createRow(int r)
{
    // Labels sit 30 twips, 2 pixels, lower than the boxes so that the texts line up. Row 3 has its
    // boxes at 3045 twips (pixel 203) and its labels at 3075 (pixel 205).
    const int top = 1965 + 360 * r, labelTop = 1995 + 360 * r;
    labtrack[r] = place(label(m_canvas, QStringLiteral("Track %1").arg(r + 1), kDarkRed, bold825()),
                        indexed("labtrack", r), 30, labelTop);
    traccia[r] = box(m_canvas, indexed("traccia", r), 960, top, 2925);
    seltrack[r] = selectButton(m_canvas, QStringLiteral("Select"), indexed("seltrack", r), 3960, top, 825);
    Labimage[r] = place(label(m_canvas, QStringLiteral("Image"), kDarkBlue, bold825()), indexed("Labimage", r), 5280,
                        labelTop);
    immagine[r] = box(m_canvas, indexed("immagine", r), 5880, top, 2925);
    Selimage[r] = selectButton(m_canvas, QStringLiteral("Select"), indexed("Selimage", r), 8880, top, 825);
    Labsub[r] = place(label(m_canvas, QStringLiteral("Subtitle"), kDarkBlue, bold825()), indexed("Labsub", r), 10080,
                      labelTop);
    Sottotitoli[r] = box(m_canvas, indexed("Sottotitoli", r), 10800, top, 2955);
    QPalette p = Sottotitoli[r]->palette();
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::Text, Qt::black);
    Sottotitoli[r]->setPalette(p);
    subcol[r] = place(new SubtitleSwatch(m_canvas), indexed("subcol", r), 13800, top, 180, 285);
    subcol[r]->setFrameShape(QFrame::Box);
    subcol[r]->setLineWidth(1);
    // A QLabel does not fill its background by itself; without this the swatch's colour would not
    // show.
    subcol[r]->setAutoFillBackground(true);
    // The Window role is also where nextColour reads the present colour from.
    setColour(subcol[r], QPalette::Window, Qt::white);
    Selsub[r] = selectButton(m_canvas, QStringLiteral("Clear"), indexed("Selsub", r), 14040, top, 585);
}

// What a screen reader says; the row controls are named by nameRow. Enter on a focused button presses it,
// as Space does.
void Velmarch::nameControls()
{
    nome->setAccessibleName(QStringLiteral("Name"));
    provider->setAccessibleName(QStringLiteral("Provider ID"));
    Muxmanpath->setAccessibleName(QStringLiteral("Muxman path"));
    Selmuxpath->setAccessibleName(QStringLiteral("Select Muxman path"));
    Percorsodioutput->setAccessibleName(QStringLiteral("Output path"));
    Seloutpath->setAccessibleName(QStringLiteral("Select output path"));
    Command1->setAccessibleName(QStringLiteral("Show or hide the banner"));
    autobuild->setAccessibleName(QStringLiteral("Auto-load tracks and images"));
    for (int r = 0; r < kRows; ++r) {
        nameRow(r);
        nameColour(r, kDefaultColour);
    }
    // findChildren finds only buttons that exist by now, so one created after nameControls would
    // miss this setting.
    for (QPushButton *b : findChildren<QPushButton *>())
        b->setAutoDefault(true);
}

// The banner, hidden at first, above the other controls.
void Velmarch::createLogo()
{
    logo = place(new QLabel(m_canvas), QStringLiteral("logo"), 3360, 5400, 8355, 915);
    logo->setPixmap(QPixmap(QStringLiteral(":/corvala/banner.png")));
    // An explicit hide() keeps the banner hidden when the window is shown, and toggleBanner reads
    // this state with isHidden().
    logo->hide();
    logo->raise();
}

} // namespace corvala
