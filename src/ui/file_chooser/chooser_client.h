#pragma once

#include "model/project_model.h"

#include <QString>

class QWidget;

namespace corvala {

class Host;

// What the chooser needs from the window that opens it; the main window implements it.
class ChooserClient
{
public:
    virtual ~ChooserClient() = default;
    // The request (selmode, selrow, selpattern) and the chooser memory.
    virtual ProjectModel &model() = 0;
    virtual Host &host() = 0;
    // showerror
    virtual void reportFailure(qint32 code) = 0;
    // Writes path into the box that asked for it: the track or picture box of row, or a folder box.
    // An empty path empties it (Cancel).
    virtual void putChosenPath(ChooserMode mode, int row, const QString &path) = 0;
    // The project commands of OK; a failure has been reported and gives false.
    virtual bool readProject(const QString &path) = 0;
    virtual bool writeProject(const QString &path) = 0;
    // The chooser window has closed.
    virtual void chooserClosed(QWidget *chooser) = 0;
};

} // namespace corvala
