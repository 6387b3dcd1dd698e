/*
 * Makes a switch from an old disc to a new one recoverable: a small text record names the files
 * that move out and in, and repairFrom() uses it to keep the new disc or put the old one back.
 * encodeJournal() and decodeJournal() must agree on that text, and writeJournal() puts it in place
 * whole. The repair compares the recorded identities with what sits in the destination, the new
 * files' folder and the replaced folder. It judges all the files before it moves the first.
 */
#include "mux/run/disc_journal.h"

#include "mux/input/mux_error.h"
#include "mux/run/disc_transaction.h"
#include "mux/run/owned_files.h"
#include "platform/errors.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvala::mux {

namespace {

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// renameat that never replaces what is at the target.
Result<Done> moveNoReplace(int fromDir, const QString &name, int toDir)
{
    const QByteArray n = native(name);
    if (::renameat2(fromDir, n.constData(), toDir, n.constData(), RENAME_NOREPLACE) == 0)
        return Done{};
    // These three errors mean that the flag or the call is not supported here, so the plain rename
    // below gets a turn. Anything else, such as EEXIST for a taken name, is the real result.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return fail(errnoText());
    struct stat st{};
    // A symbolic link at the target counts as taken even when it points nowhere, and is reported
    // with the error the flag would have given.
    if (::fstatat(toDir, n.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return fail(errnoText(EEXIST));
    if (::renameat(fromDir, n.constData(), toDir, n.constData()) != 0)
        return fail(errnoText());
    return Done{};
}

// Opens a folder of an earlier run's work folder for the repair: absent is fine (invalid, ENOENT),
// anything but a real folder is refused.
UniqueFd openRepairFolder(int workFd, const QString &rel, const QString &work, const QString &refusal)
{
    UniqueFd fd = openFolderAt(workFd, rel);
    if (fd.valid() || errno == ENOENT)
        return fd;
    // Saved at once, because the fstatat() below may overwrite errno before the last message uses
    // it.
    const int err = errno;
    struct stat st{};
    if (::fstatat(workFd, QFile::encodeName(rel).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        throw MuxError(refusal.arg(QStringLiteral("%1/%2 is %3, not a folder of corvala-mux").arg(work, rel, entryKind(st))));
    throw MuxError(refusal.arg(QStringLiteral("%1/%2 is not a folder of corvala-mux (%3)").arg(work, rel, errnoText(err))));
}

} // namespace

const QString kReplacedFolder = QStringLiteral("replaced");

QByteArray encodeJournal(const Journal &j)
{
    QByteArray out = "corvala-mux journal 2\nfrom " + j.from.toUtf8() + '\n';
    // One line of five fields split by single spaces, such as "old VIDEO_TS.IFO 2049 131 12288":
    // kind, name, device, inode, size. A name with a space would make six fields, which
    // decodeJournal() refuses.
    auto line = [](const char *kind, const JournalEntry &e) {
        return QByteArray(kind) + ' ' + e.name.toUtf8() + ' ' + QByteArray::number(quint64(e.id.device)) + ' '
               + QByteArray::number(quint64(e.id.inode)) + ' ' + QByteArray::number(e.id.size) + '\n';
    };
    for (const JournalEntry &e : j.oldFiles)
        out += line("old", e);
    for (const JournalEntry &e : j.newFiles)
        out += line("new", e);
    return out + "end\n";
}

std::optional<Journal> decodeJournal(const QByteArray &bytes)
{
    const QList<QByteArray> lines = bytes.split('\n');
    if (lines.size() < 3 || lines[0] != "corvala-mux journal 2" || !lines[1].startsWith("from "))
        return std::nullopt;
    Journal j;
    // Takes the rest of the line after the five characters of "from ", so this folder name may
    // hold spaces, unlike the file names.
    j.from = QString::fromUtf8(lines[1].mid(5));
    bool ended = false;
    // Stops at the end line, so the empty piece that split() yields after the last newline is
    // never parsed as an entry.
    for (qsizetype i = 2; i < lines.size() && !ended; ++i) {
        const QList<QByteArray> f = lines[i].split(' ');
        if (f.size() == 1 && f[0] == "end") {
            ended = true;
            continue;
        }
        bool okDev = false, okIno = false, okSize = false;
        JournalEntry e;
        // With another number of fields the three flags stay false, and the test below refuses the
        // whole journal.
        if (f.size() == 5) {
            e.name = QString::fromUtf8(f[1]);
            e.id = FileIdentity{dev_t(f[2].toULongLong(&okDev)), ino_t(f[3].toULongLong(&okIno)), f[4].toLongLong(&okSize)};
        }
        if (!okDev || !okIno || !okSize || !isDiscFileName(e.name))
            return std::nullopt;
        if (f[0] == "old")
            j.oldFiles << e;
        else if (f[0] == "new")
            j.newFiles << e;
        else
            return std::nullopt;
    }
    // A journal cut off between two lines still parses line by line; only the missing end line
    // gives it away.
    if (!ended)
        return std::nullopt;
    return j;
}

void writeJournal(int workFd, const QString &work, const Journal &j)
{
    const QByteArray bytes = encodeJournal(j);
    // The text goes to a second name first, and a leftover of that name is emptied and reused. The
    // sync comes before the rename, so the name journal does not come to stand for half-written
    // content.
    const UniqueFd fd(::openat(workFd, "journal.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool ok = fd.valid() && ::write(fd.get(), bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size())
              && ::fsync(fd.get()) == 0;
    ok = ok && ::renameat(workFd, "journal.tmp", workFd, "journal") == 0;
    if (!ok)
        throw MuxError(QStringLiteral("The work file %1/journal cannot be written (%2).").arg(work, errnoText(errno)));
    syncFolder(workFd, work);
}

QString repairFrom(int destFd, const QString &destination, int workFd, const QString &work)
{
    // Only %1 and %2 are filled here; %3 stays open for the reason each caller adds.
    const QString refusal = QStringLiteral("The work folder %2 of an earlier run cannot be trusted: %3. Nothing was "
                                           "moved. Move back by hand what belongs to the old disc in %1, then remove %2.")
                                .arg(destination, work);
    // O_NONBLOCK keeps the open from hanging on a FIFO of this name, and O_NOFOLLOW makes a
    // symbolic link fail.
    const UniqueFd jfd(::openat(workFd, "journal", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (!jfd.valid()) {
        if (errno == ENOENT)
            return {};
        if (::fstatat(workFd, "journal", &st, AT_SYMLINK_NOFOLLOW) == 0)
            throw MuxError(refusal.arg(QStringLiteral("its journal is %1").arg(entryKind(st))));
        throw MuxError(refusal.arg(QStringLiteral("its journal cannot be opened (%1)").arg(errnoText(errno))));
    }
    // Asks the open descriptor, not the name, so the file judged is the one read below.
    if (::fstat(jfd.get(), &st) != 0 || !ownPlainFile(st))
        throw MuxError(refusal.arg(QStringLiteral("its journal is %1").arg(entryKind(st))));
    QByteArray bytes(1 << 20, '\0');
    const ssize_t n = ::pread(jfd.get(), bytes.data(), size_t(bytes.size()), 0);
    // A failed read leaves no bytes, which decodeJournal() refuses like any damaged journal.
    bytes.truncate(n > 0 ? qsizetype(n) : 0);
    const std::optional<Journal> j = decodeJournal(bytes);
    if (!j)
        throw MuxError(refusal.arg(QStringLiteral("its journal cannot be read")));

    const UniqueFd fromFd = openRepairFolder(workFd, j->from, work, refusal);
    const UniqueFd asideFd = openRepairFolder(workFd, kReplacedFolder, work, refusal);
    // An absent folder has a negative descriptor and so holds nothing.
    auto holds = [](int dir, const JournalEntry &e) { return dir >= 0 && identityAt(dir, native(e.name)) == e.id; };

    QStringList problems;
    QList<JournalEntry> movedIn;
    for (const JournalEntry &e : j->newFiles) {
        if (holds(destFd, e))
            movedIn << e;
        else if (!holds(fromFd.get(), e))
            problems << QStringLiteral("its new file %1 is neither in %2/%3 nor in %4").arg(e.name, work, j->from, destination);
    }
    // With three new files and two in the destination, 2 is not 3 and the undo follows; with all
    // three there, the switch counts as done and the old files are not looked at.
    if (problems.isEmpty() && movedIn.size() == j->newFiles.size())
        return QStringLiteral("An earlier run was ended just after it had moved its new disc into %1; that disc is kept.")
            .arg(destination);

    // Undo: the new files go back to the work folder, the old ones back into the destination.
    QStringList movedInNames;
    for (const JournalEntry &e : movedIn)
        movedInNames << e.name;
    QList<JournalEntry> putBack;
    for (const JournalEntry &e : j->oldFiles) {
        if (holds(destFd, e))
            continue; // never moved
        if (!holds(asideFd.get(), e)) {
            problems << QStringLiteral("the old file %1 is neither in %2/%3 nor in %4").arg(e.name, work, kReplacedFolder, destination);
            continue;
        }
        // A name taken by a moved-in file is no obstacle, since that file leaves before the old
        // one returns.
        if (identityAt(destFd, native(e.name)) && !movedInNames.contains(e.name))
            problems << QStringLiteral("%1/%2 is not the file its journal recorded").arg(destination, e.name);
        putBack << e;
    }
    // Thrown before the first move, which keeps the refusal's "Nothing was moved" true.
    if (!problems.isEmpty())
        throw MuxError(refusal.arg(problems.join(QLatin1String("; "))));

    // New files leave first, because old ones may need the same names and moveNoReplace() would
    // fail on them. fromFd is valid here: not all new files had moved in and none was missing, so
    // at least one lies in that folder.
    for (const JournalEntry &e : movedIn)
        if (const Result<Done> moved = moveNoReplace(destFd, e.name, fromFd.get()); !moved)
            throw MuxError(QStringLiteral("An earlier run was ended while it replaced the disc in %1, and its file %2 "
                                          "cannot be taken out again (%3).")
                               .arg(destination, e.name, moved.error()));
    // Each of these files was found through asideFd above, so that descriptor is valid whenever
    // the loop runs.
    for (const JournalEntry &e : putBack)
        if (const Result<Done> moved = moveNoReplace(asideFd.get(), e.name, destFd); !moved)
            throw MuxError(QStringLiteral("An earlier run was ended while it replaced the disc in %1, and the old file %2 "
                                          "cannot be put back (%3); it is in %4/%5.")
                               .arg(destination, e.name, moved.error(), work, kReplacedFolder));
    // The journal is removed only after all moves and this sync. If a move fails before that, it
    // remains, and another repair can sort the files again by identity.
    syncFolder(destFd, destination);
    ::unlinkat(workFd, "journal", 0);
    // Files put back matter most to the user, so this message wins even when new files were taken
    // out as well.
    if (!putBack.isEmpty())
        return QStringLiteral("An earlier run was ended while it replaced the disc in %1; the old disc has been put back.")
            .arg(destination);
    if (!movedIn.isEmpty())
        return QStringLiteral("An earlier run was ended while it replaced the disc in %1; the files it had moved in were "
                              "taken out again.")
            .arg(destination);
    return QStringLiteral("An earlier run was ended before it had moved any file of %1.").arg(destination);
}
} // namespace corvala::mux
