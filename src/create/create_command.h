#pragma once

#include "model/project_model.h"

#include <QByteArray>
#include <QString>

namespace corvala {

class Host;
class ScriptTemplate;
struct WavHeader;

// The build's settings as the window's controls hold them, exactly as entered.
struct CreateInputs
{
    QString muxmanPath;
    QString outputPath;
    QString nome;
    QString provider;
    bool pal = true;
};

// What the build needs from the main window; the window implements it.
class CreateClient
{
public:
    virtual ~CreateClient() = default;
    virtual CreateInputs createInputs() const = 0;
    // Empties the 25 Sottotitoli boxes of the page shown (their change handling stores "").
    virtual void clearShownSubtitles() = 0;
    // What savestate writes.
    virtual SavedState stateToSave() const = 0;
    // showerror
    virtual void showError(qint32 errnum) = 0;
};

enum class CreateOutcome { Stopped, Failed, Launched };

// The "&Create" command: checks, bitmaps, script, batch file, muxer launch, state save, end.
// Stopped: a check failed and its message was shown. Failed: a run-time failure went to
// window.showError with its code stored in model.errnum. Launched: the muxer runs and host.quit()
// has been called.
CreateOutcome runCreate(ProjectModel &model, ScriptTemplate &scriptTemplate, WavHeader &wavheader, CreateClient &window,
                      Host &host, const QString &programFolder);

// The two lines of creadvd.bat for the muxer folder M, CR LF after each.
QByteArray batchFileBytes(const QString &muxmanFolder);
// Path of the muxer program in the program folder.
QString muxerProgram(const QString &programFolder);

} // namespace corvala
