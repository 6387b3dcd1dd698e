#pragma once

#include "create/create_command.h"
#include "create/muxman_script.h"
#include "create/wav_check.h"
#include "model/project_file.h"
#include "model/project_model.h"
#include "ui/file_chooser/chooser_client.h"
#include "ui/main_window/subtitle_swatch.h"
#include "ui/main_window/value_box.h"

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <array>

class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QScrollArea;

namespace corvala {

class Host;

// A text box whose caret goes to the end on focus and on every mouse release.
class CaretEndLineEdit : public ValueBox
{
    Q_OBJECT
public:
    using ValueBox::ValueBox;

protected:
    void focusInEvent(QFocusEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};

// The main window: owns the project model and every command.
class Velmarch : public QWidget, public CreateClient, public ChooserClient
{
    Q_OBJECT
public:
    Velmarch(Host &host, const QString &programFolder, QWidget *parent = nullptr);
    ~Velmarch() override;

    // Start-up: muxer probe, state restore, colours, script template, folder check.
    void startup();
    // Shut-down: writes init.txt; tells the user in plain words when it cannot.
    void shutdown();

    ProjectModel &model() override { return m_model; }
    const ProjectModel &model() const { return m_model; }
    Host &host() override { return m_host; }
    const QString &programFolder() const { return m_programFolder; }

    // Paints row's swatch and subtitle box for a colour code; unknown codes change nothing.
    void showcolour(int row, int code);
    // Shows group g (0..3) in the rows.
    void showGroup(int g);
    // Puts a saved state into the model and the window: all of it at start-up, the values of the first
    // `lines` lines of a project file on a load (the rest keeps what it was). Values move in, so that a
    // big project is held once.
    void applyState(SavedState state, int lines = kProjectLines);
    // Reports a failure: stores errnum and shows the Italian message.
    void reportFailure(qint32 code) override;

    // CreateClient
    CreateInputs createInputs() const override;
    void clearShownSubtitles() override;
    SavedState stateToSave() const override;
    void showError(qint32 errnum) override;

    // Commands of the buttons.
    void openChooser();
    void newProject();
    void saveProject();
    void loadProject();
    void autoLoad();
    // ChooserClient: the chooser's OK and Cancel.
    void putChosenPath(ChooserMode mode, int row, const QString &path) override;
    // Project file commands of the chooser's OK; a failure is reported and gives false.
    bool writeProject(const QString &path) override;
    bool readProject(const QString &path) override;
    void chooserClosed(QWidget *window) override;
    void createDisc();
    void toggleBanner();
    // During a long project read: the windows take no input and show a busy cursor.
    void setBusy(bool busy);

    // Controls, named as in the window design; row arrays are indexed by row.
    std::array<QLabel *, kRows> labtrack{};
    std::array<CaretEndLineEdit *, kRows> traccia{};
    std::array<QPushButton *, kRows> seltrack{};
    std::array<QLabel *, kRows> Labimage{};
    std::array<CaretEndLineEdit *, kRows> immagine{};
    std::array<QPushButton *, kRows> Selimage{};
    std::array<QLabel *, kRows> Labsub{};
    std::array<CaretEndLineEdit *, kRows> Sottotitoli{};
    std::array<SubtitleSwatch *, kRows> subcol{};
    std::array<QPushButton *, kRows> Selsub{};
    std::array<QFrame *, 27> Shape3{}; // 0..23 and 26 frame the rows, 24 the settings, 25 the group selector
    std::array<QRadioButton *, kGroups> Option1{};
    std::array<QRadioButton *, 2> palntsc{};
    std::array<QRadioButton *, 2> autoenab{};
    QGroupBox *Frame1 = nullptr;
    QGroupBox *Frame2 = nullptr;
    QGroupBox *Frame3 = nullptr;
    QPushButton *loadprogetto = nullptr;
    QPushButton *saveprogetto = nullptr;
    QPushButton *newprogetto = nullptr;
    QLabel *Labnome = nullptr;
    QLineEdit *nome = nullptr;
    QLabel *Labprovider = nullptr;
    QLineEdit *provider = nullptr;
    QLabel *Label1 = nullptr;
    CaretEndLineEdit *Muxmanpath = nullptr;
    QPushButton *Selmuxpath = nullptr;
    QLabel *Laboutput = nullptr;
    CaretEndLineEdit *Percorsodioutput = nullptr;
    QPushButton *Seloutpath = nullptr;
    QPushButton *Realizza = nullptr;
    QPushButton *autobuild = nullptr;
    QPushButton *Command1 = nullptr;
    QLabel *logo = nullptr;

    // The chooser window while it is open.
    QPointer<QWidget> chooser;

protected:
    void closeEvent(QCloseEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    bool event(QEvent *event) override;

private:
    void createCanvas();
    void createControls();
    void createRectangles();
    void createProjectFrame();
    void createStandardFrame();
    void createSettings();
    void createAutoLoadFrame();
    void createGroupOptions();
    void createRow(int row);
    void nameControls();
    void createLogo();
    void connectEvents();
    void probeMuxer();
    void fitToScreen();
    void centre();
    void recentreByFrame();
    void nameRow(int row);
    void folderCheck();
    void trackChanged(int row);
    // The double-click, a screen reader's press on the swatch, or F4 in the row's subtitle box.
    void nextColour(int row);
    void nameColour(int row, int code);
    void clearSubtitle(int row);
    void requestChooser(ChooserMode mode, int row, const QString &pattern);
    int slotOf(int row) const { return m_model.curgroup * kRows + row; }

    Host &m_host;
    QString m_programFolder;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_canvas = nullptr; // holds every control at its design position
    ProjectModel m_model;
    ScriptTemplate m_template;
    WavHeader m_wavheader;
    bool m_ended = false;
    bool m_centredByFrame = false; // centred again once the window manager's frame was known
    bool m_busy = false;
    bool m_closeWhenIdle = false; // the window was closed during a project read
    QPointer<QWidget> m_focusBeforeBusy;
};

} // namespace corvala
