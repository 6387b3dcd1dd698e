#pragma once

#include <QHash>
#include <QString>
#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStringListModel;

namespace corvala {

class ChooserClient;
enum class ChooserMode : qint16;

// The file and folder chooser: a separate window that does not block the main window; the main window
// keeps it above itself. It writes the chosen path into the box that asked for it, or reads or writes a
// project.
class Aprifile : public QWidget
{
    Q_OBJECT
public:
    // Creates the window and runs its start-up for the request in the model. The window is a top-level
    // window of its own, not transient for the opener: window managers minimise a transient window
    // together with its owner, and without a task bar neither could be brought back.
    explicit Aprifile(ChooserClient &window);

    QString driveText() const;
    QString dirPath() const { return m_dirPath; }
    // Names the file list shows, in its order.
    QStringList fileNames() const;

    // Drive list set by the program or the user; runs the drive change when the text differs.
    void setDrive(const QString &text);
    // Folder list path; runs the folder change when it differs. Throws 76 for a missing folder.
    void setDirPath(const QString &path);

    void ok();
    void cancel();
    // Closes the window without OK or Cancel (the main window ends).
    void dismiss();

    QPushButton *OKCMD = nullptr;
    QPushButton *ANNULLACMD = nullptr;
    QComboBox *Drive1 = nullptr;
    QListWidget *Dir1 = nullptr;
    QListView *File1 = nullptr; // a plain list model: fast for folders of many files
    QStringListModel *m_files = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *Text2 = nullptr;
    QLabel *Label1 = nullptr;
    QLineEdit *Text1 = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void createControls();
    void connectEvents();
    void startup();
    // Runs a navigation step; a failure is reported and ends the handler.
    template <typename F>
    void reported(F &&work);

    void driveChanged();
    void dirChanged();
    void dirClicked();
    void dirEnter();
    void fileClicked(int row);
    void patternChanged();

    void fillDirList();
    void fillFileList();
    void setFilePattern(const QString &pattern);
    QString folderPrefix() const;
    void remember();
    int mode() const;
    std::optional<ChooserMode> request() const;

    ChooserClient &m_window;
    QStringList m_drives;
    QString m_drive;
    QString m_dirPath;
    QString m_filesPath;
    QString m_pattern = QStringLiteral("*");
    bool m_filling = false;
    bool m_dismissed = false;
    bool m_fileKey = false; // a key pressed in the file list is being handled

    // The folder last shown on each drive during the run; a drive change returns there.
    static QHash<QString, QString> s_driveFolder;
};

} // namespace corvala
