// The progress window's "&Play in ..." and "Write to disc..." for the built disc.
#include "mux/app/progress_window.h"

#include "mux/app/burn_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace corvala::mux {

// Both buttons start hidden and wait for showDiscActions(). Without a player m_playButton is never
// created here, so code that touches it has to test it first; m_burnButton is made in either case.
void ProgressWindow::addDiscActions(QHBoxLayout *buttons)
{
    m_player = findDiscPlayer();
    if (m_player) { // no player, no button
        m_playButton = new QPushButton(QStringLiteral("&Play in %1").arg(m_player->name), this);
        m_playButton->setObjectName(QStringLiteral("play"));
        m_playButton->setVisible(false);
        buttons->addWidget(m_playButton);
        connect(m_playButton, &QPushButton::clicked, this, &ProgressWindow::playDisc);
    }
    m_burnButton = new QPushButton(QStringLiteral("&Write to disc..."), this);
    m_burnButton->setObjectName(QStringLiteral("writeDisc"));
    m_burnButton->setVisible(false);
    buttons->addWidget(m_burnButton);
    connect(m_burnButton, &QPushButton::clicked, this, [this] { openBurnPanel(); });
}

void ProgressWindow::showDiscActions()
{
    if (m_playButton)
        m_playButton->setVisible(true);
    m_burnButton->setVisible(true);
}

void ProgressWindow::playDisc()
{
    if (!m_player || !m_outcome.ok)
        return;
    // A saved image takes precedence over the built folder.
    const QString disc = m_savedImage.isEmpty() ? m_outcome.destination : m_savedImage;
    const qint64 pid = m_starter->startDetached(m_player->program, discPlayerArguments(*m_player, disc));
    m_status->setStyleSheet({});
    m_status->setText(pid != 0 ? QStringLiteral("Playing the disc in %1.").arg(m_player->name)
                               : QStringLiteral("%1 could not be started.").arg(m_player->name));
}

BurnPanel *ProgressWindow::openBurnPanel()
{
    if (!m_plan || !m_outcome.ok)
        return nullptr;
    // The panel is built on the first call only; later calls show and raise the same one, with the
    // source it was given then.
    if (!m_burnPanel) {
        BurnSource source;
        source.discFolder = m_outcome.destination;
        source.label = volumeLabel(m_plan->projectName);
        source.image = m_savedImage;
        // The size has to belong to the source picked above: the image's bytes with a saved image,
        // the folder's without.
        source.expectedBytes = m_savedImage.isEmpty() ? m_outcome.discBytes : m_savedImageBytes;
        source.imageOptions.helper = m_options.helper;
        source.imageOptions.inputs << buildInputs(*m_plan, {});
        m_burnPanel = new BurnPanel(source, m_burnOptions, this);
        // With a preset writer the first check starts the burn by itself if the disc is writable.
        // The connection is made before checkDisc() so that its answer cannot be missed, and it is
        // single-shot: a later check, or a first one that failed, never starts a burn.
        if (!m_burnTarget.isEmpty()) {
            m_burnPanel->setDevice(m_burnTarget);
            connect(m_burnPanel, &BurnPanel::mediumChecked, m_burnPanel, [panel = m_burnPanel](bool writable) {
                if (writable)
                    panel->startBurn();
            }, Qt::SingleShotConnection);
            m_burnPanel->checkDisc();
        } else {
            m_burnPanel->lookForWriters();
        }
    }
    m_burnPanel->show();
    m_burnPanel->raise();
    return m_burnPanel;
}

} // namespace corvala::mux
