#pragma once

#include "mux/image/disc_burner.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <thread>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace corvala::mux {

// What the panel writes: the built disc, and its image when one was saved.
struct BurnSource
{
    QString discFolder;
    QString label;
    QString image;           // empty: an image is made for the burn and removed after
    qint64 expectedBytes = 0; // the image's size, or the disc's when there is no image yet
    ImageOptions imageOptions;
};

// "Write to disc...": the writers, what disc is in the chosen one and whether the album fits it, then
// the burn with its progress and time left, and the read-back that says the disc is right.
class BurnPanel : public QWidget
{
    Q_OBJECT

public:
    BurnPanel(const BurnSource &source, const BurnOptions &options, QWidget *parent = nullptr);
    ~BurnPanel() override;

    // Lists the writers (what opening the panel does); ends in writersListed.
    void lookForWriters();
    // Looks at the disc in the writer chosen or typed; ends in mediumChecked.
    void checkDisc();
    // Writes the disc in the writer chosen or typed; ends in burnFinished.
    void startBurn();
    void setDevice(const QString &device);
    bool busy() const { return m_thread.joinable(); }

signals:
    void writersListed(int count);
    void mediumChecked(bool writable);
    void burnFinished(bool ok);

protected:
    void closeEvent(class QCloseEvent *event) override;

private:
    void run(std::function<void()> work);
    void finishJob();
    void setBusy(bool busy, bool burning = false);
    void onWriters(const QList<DiscWriter> &writers, const QString &error);
    void onMedium(const QString &device, const MediumState &medium, const QString &error);
    void onProgress(double fraction, double secondsLeft);
    void onBurned(const BurnOutcome &outcome);
    QString device() const;

    BurnSource m_source;
    BurnOptions m_options;
    std::unique_ptr<RunControl> m_control;
    std::thread m_thread;
    bool m_writable = false;

    QComboBox *m_writers = nullptr;
    QPushButton *m_findButton = nullptr;
    QPushButton *m_checkButton = nullptr;
    QLabel *m_medium = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_time = nullptr;
    QLabel *m_status = nullptr;
    QPlainTextEdit *m_summary = nullptr;
    QPushButton *m_writeButton = nullptr;
    QPushButton *m_stopButton = nullptr;
    QPushButton *m_closeButton = nullptr;

    class Relay;
    std::unique_ptr<Relay> m_relay;
};

} // namespace corvala::mux
