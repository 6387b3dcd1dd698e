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

CreateOutcome build(ProjectModel &model, ScriptTemplate &scriptTemplate, WavHeader &wavheader, CreateClient &window,
                   Host &host, const QString &programFolder)
{
    const CreateInputs in = window.createInputs();
    const QString muxman = in.muxmanPath; // exactly as entered: file names are appended to it

    // 1. Path check.
    if (trimSpaces(muxman).contains(QLatin1Char(' ')) || trimSpaces(in.outputPath).contains(QLatin1Char(' ')))
        return stop(host,
                    QStringLiteral("Warning: MUXMAN PATH and OUTPUT PATH cannot contain empty spaces. "
                                   "Please rename replacing them with underscore (_)"),
                    false);
#ifdef Q_OS_WIN
    if (hasShellCharacter(muxman) || hasShellCharacter(in.outputPath))
        return stop(host,
                    QStringLiteral("Warning: MUXMAN PATH and OUTPUT PATH cannot contain any of the characters "
                                   "& | < > ^ % \". Please rename the folders without them"),
                    false);
#endif

    // 2. The subtitle frame.
    const int frameHeight = in.pal ? kPalHeight : kNtscHeight;

    // 3. Without a muxer that takes subtitles, the disc has none.
    if (model.muxvariant < 2) {
        for (QString &subtitle : model.slotsubtitle)
            subtitle.clear();
        window.clearShownSubtitles();
    }

    // 4.
    host.processEvents();

    // 5.
    scriptTemplate.setStandard(in.pal);

    // 6. to 8. The track table.
    const int count = trackCount(model.slottrack);
    if (count == 0)
        return stop(host, QStringLiteral("No wav file selected !"));
    for (int s = count - 1; s >= 0; --s)
        if (model.slottrack[s].isEmpty())
            return stop(host, QStringLiteral("Wav files must be without void in between"));
    for (int s = count - 1; s >= 0; --s)
        if (model.slotimage[s].isEmpty())
            return stop(host, QStringLiteral("Each wav files must be associated with an image"));

    // 9.
    const QString outputPath = trimSpaces(in.outputPath);

    // 10. and 11. Every header; the reference format is that of the last ".wav" or ".flac" examined.
    wavheader.sampleRate = 0;
    wavheader.blockAlign = 0;
    qint32 referenceRate = 0;
    qint16 referenceAlign = 0;
    for (int s = 0; s < count; ++s) {
        const QString ending = ending4(model.slottrack[s]);
        if (ending == QLatin1String(".wav")) {
            if (!checkwave(model, wavheader, s, host))
                return CreateOutcome::Stopped;
            referenceRate = wavheader.sampleRate;
            referenceAlign = wavheader.blockAlign;
        } else if (isFlacPath(model.slottrack[s])) {
            if (!checkflac(model, s, host))
                return CreateOutcome::Stopped;
            referenceRate = model.slotrate[s];
            referenceAlign = model.slotalign[s];
        } else if (ending == QLatin1String(".ac3") || ending == QLatin1String(".dts")) {
            model.slotrate[s] = 0;
            model.slotalign[s] = 0;
        }
    }

    // 12. One format for the whole disc.
    if (referenceRate != 0 || referenceAlign != 0) {
        for (int s = 0; s < count; ++s) {
            if (model.slotrate[s] == 0 && model.slotalign[s] == 0)
                continue;
            if (model.slotrate[s] != referenceRate || model.slotalign[s] != referenceAlign)
                return stop(host, QStringLiteral("All wav files must have the same Fs and bit resolution"));
        }
    }

    // 13. No file twice.
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j)
            if (j != i && model.slottrack[j] == model.slottrack[i])
                return stop(host, QStringLiteral("The names of the input files must be different"));

    // A line break in a path or name would add lines of its own to the script.
    if (const QString field = fieldWithLineBreak(model, in, count); !field.isEmpty())
        return stop(host, field + QStringLiteral(" contains a line break, which the muxer script cannot hold. "
                                                 "Please rename it without line breaks"));

    // A path written as '?' would name another file, or none.
    if (const auto [field, chars] = fieldWithUnencodable(model, in, count); !field.isEmpty())
        return stop(host, field + QStringLiteral(" contains characters that the muxer script cannot hold: ") + chars
                              + QStringLiteral(". Please rename it with Western European characters only"));

    makeUserFolders(muxman, outputPath);

    // 14. Subtitle bitmaps.
    if (longestSubtitle(model, count) > 0 && model.muxvariant == 2)
        saveSubtitleBitmaps(model, count, muxman, frameHeight);

    // 15. The script; a track without "data" leaves the script written so far.
    ScriptJob job;
    job.muxmanFolder = muxman;
    job.nome = trimSpaces(in.nome);
    job.provider = trimSpaces(in.provider);
    job.outputPath = outputPath;
    job.trackcount = count;
    const ComposedScript script = composeScript(scriptTemplate, model, job);
    writeFileAtomic(scriptPath(muxman), script.bytes);
    if (script.invalidSlot >= 0)
        return stop(host, model.slottrack[script.invalidSlot] + QStringLiteral(" : invalid wav file"));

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
