#include "create/create_command.h"

#include "create/flac_check.h"
#include "create/muxman_script.h"
#include "create/subtitle_bitmaps.h"
#include "create/wav_check.h"
#include "model/state_file.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/host.h"
#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>

#include <new>

namespace corvala {

namespace {

constexpr qint32 kOutOfMemory = 7;

// Shows a check's message and ends the command.
CreateOutcome stop(Host &host, const QString &text, bool beep = true)
{
    if (beep)
        host.beep();
    host.message(text);
    return CreateOutcome::Stopped;
}

// The first text that would break the line structure of the script, named for the user; empty when none.
QString fieldWithLineBreak(const ProjectModel &model, const CreateInputs &in, int count)
{
    auto broken = [](const QString &t) { return t.contains(QLatin1Char('\n')) || t.contains(QLatin1Char('\r')); };
    if (broken(in.muxmanPath))
        return QStringLiteral("The Muxman path");
    if (broken(in.outputPath))
        return QStringLiteral("The output path");
    if (broken(in.nome))
        return QStringLiteral("The Name");
    if (broken(in.provider))
        return QStringLiteral("The Provider ID");
    for (int s = 0; s < count; ++s) {
        if (broken(model.slottrack[s]))
            return QStringLiteral("The path of track %1").arg(s + 1);
        if (broken(model.slotimage[s]))
            return QStringLiteral("The image path of track %1").arg(s + 1);
    }
    return {};
}

// The characters of text that the script's code page cannot hold, each once, in order.
QString unencodable(const QString &text)
{
    QString out;
    const QList<uint> points = text.toUcs4();
    for (const uint cp : points) {
        const QString c = QString::fromUcs4(reinterpret_cast<const char32_t *>(&cp), 1);
        bool lossy = false;
        toCodePage(c, &lossy);
        if (lossy && !out.contains(c))
            out += c;
    }
    return out;
}

// The first path that the script would carry as '?', with those characters; empty when none.
// Names and subtitles may lose characters: the bitmaps are drawn from the real text.
QPair<QString, QString> fieldWithUnencodable(const ProjectModel &model, const CreateInputs &in, int count)
{
    if (const QString c = unencodable(in.muxmanPath); !c.isEmpty())
        return {QStringLiteral("The Muxman path"), c};
    if (const QString c = unencodable(in.outputPath); !c.isEmpty())
        return {QStringLiteral("The output path"), c};
    for (int s = 0; s < count; ++s) {
        if (const QString c = unencodable(model.slottrack[s]); !c.isEmpty())
            return {QStringLiteral("The path of track %1").arg(s + 1), c};
        if (const QString c = unencodable(model.slotimage[s]); !c.isEmpty())
            return {QStringLiteral("The image path of track %1").arg(s + 1), c};
    }
    return {};
}

// An installed program's own folders in the user's home are made when a build first needs them: the
// muxer folder private to the user, as the configuration folder is. A failure shows when the build writes.
void makeUserFolders(const QString &muxman, const QString &output)
{
    if (const QString own = userMuxmanFolder(); !own.isEmpty() && muxman == own && !QFileInfo(own).isDir()) {
        QDir().mkpath(QFileInfo(own.chopped(1)).path());
        QDir().mkdir(own, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    if (const QString own = userOutputFolder(); !own.isEmpty() && output == own && !QFileInfo(own).isDir())
        QDir().mkpath(own);
}

#ifdef Q_OS_WIN
// Characters that the command interpreter running creadvd.bat would take as its own.
bool hasShellCharacter(const QString &text)
{
    static const QString special = QStringLiteral("&|<>^%\"");
    for (const QChar c : text)
        if (special.contains(c))
            return true;
    return false;
}
#endif

// 1. Spaces in either path, and on Windows the characters the command interpreter takes, stop the command.
bool pathsUsable(Host &host, const CreateInputs &in)
{
    if (trimSpaces(in.muxmanPath).contains(QLatin1Char(' ')) || trimSpaces(in.outputPath).contains(QLatin1Char(' '))) {
        stop(host,
             QStringLiteral("Warning: MUXMAN PATH and OUTPUT PATH cannot contain empty spaces. "
                            "Please rename replacing them with underscore (_)"),
             false);
        return false;
    }
#ifdef Q_OS_WIN
    if (hasShellCharacter(in.muxmanPath) || hasShellCharacter(in.outputPath)) {
        stop(host,
             QStringLiteral("Warning: MUXMAN PATH and OUTPUT PATH cannot contain any of the characters "
                            "& | < > ^ % \". Please rename the folders without them"),
             false);
        return false;
    }
#endif
    return true;
}

// 3. Without a muxer that takes subtitles, the disc has none.
void dropSubtitlesWithoutSupport(ProjectModel &model, CreateClient &window)
{
    if (model.muxvariant < 2) {
        for (QString &subtitle : model.slotsubtitle)
            subtitle.clear();
        window.clearShownSubtitles();
    }
}

// 6. to 8. At least one track, no empty slot before the last, an image for each.
bool trackTableComplete(const ProjectModel &model, Host &host, int count)
{
    if (count == 0) {
        stop(host, QStringLiteral("No wav file selected !"));
        return false;
    }
    for (int s = count - 1; s >= 0; --s)
        if (model.slottrack[s].isEmpty()) {
            stop(host, QStringLiteral("Wav files must be without void in between"));
            return false;
        }
    for (int s = count - 1; s >= 0; --s)
        if (model.slotimage[s].isEmpty()) {
            stop(host, QStringLiteral("Each wav files must be associated with an image"));
            return false;
        }
    return true;
}

struct ReferenceFormat
{
    qint32 rate = 0;
    qint16 align = 0;
};

// 10. and 11. Every header; the reference format is that of the last ".wav" or ".flac" examined.
bool headersChecked(ProjectModel &model, WavHeader &wavheader, Host &host, int count, ReferenceFormat &reference)
{
    wavheader.sampleRate = 0;
    wavheader.blockAlign = 0;
    for (int s = 0; s < count; ++s) {
        const QString ending = ending4(model.slottrack[s]);
        if (ending == QLatin1String(".wav")) {
            if (!checkwave(model, wavheader, s, host))
                return false;
            reference.rate = wavheader.sampleRate;
            reference.align = wavheader.blockAlign;
        } else if (isFlacPath(model.slottrack[s])) {
            if (!checkflac(model, s, host))
                return false;
            reference.rate = model.slotrate[s];
            reference.align = model.slotalign[s];
        } else if (isCodedAudioPath(model.slottrack[s])) {
            model.slotrate[s] = 0;
            model.slotalign[s] = 0;
        }
    }
    return true;
}

// 12. One format for the whole disc.
bool oneFormat(const ProjectModel &model, Host &host, int count, const ReferenceFormat &reference)
{
    if (reference.rate == 0 && reference.align == 0)
        return true;
    for (int s = 0; s < count; ++s) {
        if (model.slotrate[s] == 0 && model.slotalign[s] == 0)
            continue;
        if (model.slotrate[s] != reference.rate || model.slotalign[s] != reference.align) {
            stop(host, QStringLiteral("All wav files must have the same Fs and bit resolution"));
            return false;
        }
    }
    return true;
}

// 13. No file twice.
bool namesDistinct(const ProjectModel &model, Host &host, int count)
{
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j)
            if (j != i && model.slottrack[j] == model.slottrack[i]) {
                stop(host, QStringLiteral("The names of the input files must be different"));
                return false;
            }
    return true;
}

// A line break in a path or name would add lines of its own to the script; a path written as '?' would name
// another file, or none.
bool scriptCanHoldFields(const ProjectModel &model, const CreateInputs &in, Host &host, int count)
{
    if (const QString field = fieldWithLineBreak(model, in, count); !field.isEmpty()) {
        stop(host, field + QStringLiteral(" contains a line break, which the muxer script cannot hold. "
                                          "Please rename it without line breaks"));
        return false;
    }
    if (const auto [field, chars] = fieldWithUnencodable(model, in, count); !field.isEmpty()) {
        stop(host, field + QStringLiteral(" contains characters that the muxer script cannot hold: ") + chars
                       + QStringLiteral(". Please rename it with Western European characters only"));
        return false;
    }
    return true;
}

// 15. The script; a track without an audio size leaves the script written so far.
bool scriptWritten(const ScriptTemplate &scriptTemplate, const ProjectModel &model, Host &host,
                   const CreateInputs &in, const QString &outputPath, int count)
{
    const QString muxman = in.muxmanPath;
    ScriptJob job;
    job.muxmanFolder = muxman;
    job.nome = trimSpaces(in.nome);
    job.provider = trimSpaces(in.provider);
    job.outputPath = outputPath;
    job.trackcount = count;
    const ComposedScript script = composeScript(scriptTemplate, model, job);
    writeFileAtomic(scriptPath(muxman), script.bytes);
    if (script.invalidSlot >= 0) {
        stop(host, model.slottrack[script.invalidSlot] + QStringLiteral(" : invalid wav file"));
        return false;
    }
    return true;
}

// 16. to 23. The batch file, the muxer started detached, the output folder shown, the state saved.
CreateOutcome launchMuxer(CreateClient &window, Host &host, const QString &programFolder, const QString &muxman,
                          const QString &outputPath)
{
    // 16.
    host.beep();

    // 17. The batch file, for the record and for Windows.
    writeFileAtomic(muxman + QStringLiteral("creadvd.bat"), batchFileBytes(muxman));

    // 18. The muxer, detached, on the script; an argument list, no shell.
    const qint64 taskId = host.startDetached(muxerProgram(programFolder), {scriptPath(muxman), QStringLiteral("-run")});
    if (taskId == 0)
        throw RuntimeError(errcode::FileNotFound, muxerProgram(programFolder));

    // 19. and 20.
    host.beep();
    host.openFolder(outputPath);
    host.processEvents();

    // 21.
    host.message(QStringLiteral("Batch software for building Video_ts DVD directory has been launched (")
                 + QString::number(taskId)
                 + QStringLiteral("), please wait the end of operations before using files"));

    // 22. and 23. The state is saved here, so the end skips the shut-down step.
    savestate(programFolder, window.stateToSave());
    host.quit();
    return CreateOutcome::Launched;
}

CreateOutcome build(ProjectModel &model, ScriptTemplate &scriptTemplate, WavHeader &wavheader, CreateClient &window,
                   Host &host, const QString &programFolder)
{
    const CreateInputs in = window.createInputs();
    const QString muxman = in.muxmanPath; // exactly as entered: file names are appended to it

    if (!pathsUsable(host, in))
        return CreateOutcome::Stopped;

    // 2. The subtitle frame.
    const int frameHeight = in.pal ? kPalHeight : kNtscHeight;

    dropSubtitlesWithoutSupport(model, window);

    // 4.
    host.processEvents();

    // 5.
    scriptTemplate.setStandard(in.pal);

    const int count = trackCount(model.slottrack);
    if (!trackTableComplete(model, host, count))
        return CreateOutcome::Stopped;

    // 9.
    const QString outputPath = trimSpaces(in.outputPath);

    ReferenceFormat reference;
    if (!headersChecked(model, wavheader, host, count, reference) || !oneFormat(model, host, count, reference)
        || !namesDistinct(model, host, count) || !scriptCanHoldFields(model, in, host, count))
        return CreateOutcome::Stopped;

    makeUserFolders(muxman, outputPath);

    // 14. Subtitle bitmaps.
    if (longestSubtitle(model, count) > 0 && model.muxvariant == 2)
        saveSubtitleBitmaps(model, count, muxman, frameHeight);

    if (!scriptWritten(scriptTemplate, model, host, in, outputPath, count))
        return CreateOutcome::Stopped;
    return launchMuxer(window, host, programFolder, muxman, outputPath);
}

} // namespace

CreateOutcome runCreate(ProjectModel &model, ScriptTemplate &scriptTemplate, WavHeader &wavheader, CreateClient &window,
                      Host &host, const QString &programFolder)
{
    qint32 code = 0;
    try {
        return build(model, scriptTemplate, wavheader, window, host, programFolder);
    } catch (const RuntimeError &e) {
        code = e.code();
    } catch (const std::bad_alloc &) {
        code = kOutOfMemory;
    }
    model.errnum = code;
    window.showError(code);
    return CreateOutcome::Failed;
}

QByteArray batchFileBytes(const QString &muxmanFolder)
{
    return toCodePage(QStringLiteral("echo off\r\nstart /w ") + muxmanFolder + QStringLiteral("muxman ")
                      + muxmanFolder + QStringLiteral("progettobatch.96k -run\r\n"));
}

QString muxerProgram(const QString &programFolder)
{
    return programFolder + kSep + QStringLiteral("corvala-mux");
}

} // namespace corvala
