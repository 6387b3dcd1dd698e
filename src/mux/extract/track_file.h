#pragma once

#include "platform/unique_fd.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace corvala::mux {

// A file written beside its final name and renamed onto it once complete; removed if never committed.
class PendingFile
{
public:
    PendingFile(const QString &folder, const QString &name);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    void write(const char *data, qint64 n);
    void writeAt(qint64 offset, const QByteArray &data);
    qint64 size() const { return m_size; }
    int fd() const { return m_fd.get(); }
    // Syncs the file and renames it onto its name. Throws MuxError.
    void commit();

private:
    QString m_path;
    QString m_temp;
    UniqueFd m_fd;
    qint64 m_size = 0;
    bool m_done = false;
};

// The sample format of LPCM audio.
struct PcmFormat
{
    int sampleRate = 48000;
    int bits = 16; // 16, 20 or 24
    int channels = 2;
};

// One extracted track being written.
class TrackFile
{
public:
    virtual ~TrackFile() = default;
    // Completes the file under its name. Throws MuxError.
    virtual void finish() = 0;
};

// A WAV or FLAC file: sample frames go in.
class PcmTrackFile : public TrackFile
{
public:
    // Interleaved signed samples at the format's own bit depth.
    virtual void put(const qint32 *samples, qint64 frames) = 0;
};

// The coded frames as they are (.ac3, .dts).
class CodedTrackFile : public TrackFile
{
public:
    CodedTrackFile(const QString &folder, const QString &name);
    void append(const char *data, qint64 n);
    void finish() override;

private:
    PendingFile m_file;
};

// A WAV file, or a FLAC file carrying the MD5 signature of its samples.
std::unique_ptr<PcmTrackFile> pcmTrackFile(const QString &folder, const QString &name, const PcmFormat &format, bool flac);

// Bytes of one DVD LPCM sample group and the sample frames it holds.
int dvdGroupBytes(const PcmFormat &format);
int dvdGroupFrames(const PcmFormat &format);
// Converts whole DVD LPCM groups to interleaved signed samples at their own bit depth.
void dvdToInt(const uchar *dvd, qint32 *out, qint64 groups, const PcmFormat &format);

} // namespace corvala::mux
