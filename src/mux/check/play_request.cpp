/*
 * Turns a PlayRequest into bytes and back, and does the same for a failure. The fields overloads
 * list the members of each type once; Writer and Reader both walk these lists and call themselves
 * again for nested types, so the two directions keep the same order. The bytes hold no field
 * names, so both ends must be built from the same lists.
 */
#include "mux/check/play_request.h"

#include <QDataStream>
#include <QIODevice>
#include <QList>

#include <array>
#include <concepts>
#include <type_traits>

namespace corvala::mux {

namespace {

// Drops const and references before comparing, so one fields overload takes both the const object
// that Writer passes and the one that Reader fills.
template <typename T, typename U>
concept Is = std::same_as<std::remove_cvref_t<T>, U>;

template <typename T>
inline constexpr bool isList = false;
template <typename T>
inline constexpr bool isList<QList<T>> = true;
template <typename T>
inline constexpr bool isArray = false;
template <typename T, size_t N>
inline constexpr bool isArray<std::array<T, N>> = true;
template <typename T>
inline constexpr bool isOptional = false;
template <typename T>
inline constexpr bool isOptional<std::optional<T>> = true;

// Every field of each type, in one list that both directions follow.
void fields(auto &s, Is<FrameRate> auto &x) { s(x.num, x.den, x.ticks, x.nominal); }
void fields(auto &s, Is<SubtitleSpan> auto &x) { s(x.start, x.end); }
// The order here is the order of the bytes. A new member of the struct has to be added to its
// list, or it is not sent and arrives with its default value.
void fields(auto &s, Is<TitleTrack> auto &x)
{
    s(x.number, x.firstSample, x.samples, x.chapterFrame, x.endFrame, x.subtitleFate, x.subtitle);
}
void fields(auto &s, Is<TitleGop> auto &x) { s(x.firstFrame, x.frames, x.track); }
void fields(auto &s, Is<TitlePlan> auto &x)
{
    s(x.rate, x.audioKind, x.sampleRate, x.bits, x.channels, x.codedFrameBytes, x.codedFrameSamples, x.totalSamples,
      x.paddingSamples, x.totalFrames, x.tracks, x.gops, x.palette, x.subtitleColours);
}
void fields(auto &s, Is<AudioDigests> auto &x) { s(x.bytes, x.blocks, x.ends); }
void fields(auto &s, Is<TrackAudio> auto &x)
{
    s(x.path, x.sampleRate, x.bits, x.channels, x.dataOffset, x.frames, x.coding, x.md5, x.codedFrameBytes,
      x.codedFrameSamples, x.bitRate, x.channelMode, x.lfe);
}
void fields(auto &s, Is<SubtitlePlan> auto &x)
{
    s(x.bitmap, x.startSeconds, x.endSeconds, x.textRgb, x.originX, x.originY);
}
void fields(auto &s, Is<TrackPlan> auto &x) { s(x.number, x.name, x.audio, x.picture, x.pictureSize, x.subtitle); }
void fields(auto &s, Is<AlbumPlan> auto &x) { s(x.projectName, x.destination, x.standard, x.tracks, x.estimatedBytes); }
void fields(auto &s, Is<PlayRequest> auto &x)
{
    s(x.discFolder, x.title, x.digests, x.exactChapterStarts, x.scanPlan, x.compareSources, x.readFacts);
}

class Writer
{
public:
    explicit Writer(QDataStream &out) : m_out(out) {}
    // The comma fold runs from left to right, which keeps the values in the order the list names
    // them.
    template <typename... T>
    void operator()(const T &...v)
    {
        (one(v), ...);
    }

private:
    template <typename T>
    void one(const T &v)
    {
        // The kind of type is settled here at compile time, and the order of the branches matters:
        // enums, lists, arrays and optionals get the form set here before the stream's own
        // operators are considered. What none of them fits goes to fields. An enum takes 32 bits
        // whatever its underlying type.
        if constexpr (std::is_enum_v<T>)
            m_out << qint32(v);
        else if constexpr (isList<T>) {
            m_out << qint64(v.size());
            for (const auto &e : v)
                one(e);
        } else if constexpr (isArray<T>) {
            // No count is written, as the length is part of the type and Reader knows it too.
            for (const auto &e : v)
                one(e);
        } else if constexpr (isOptional<T>) {
            m_out << v.has_value();
            if (v)
                one(*v);
        } else if constexpr (requires { m_out << v; })
            m_out << v;
        else
            fields(*this, v);
    }
    QDataStream &m_out;
};

class Reader
{
public:
    explicit Reader(QDataStream &in) : m_in(in) {}
    template <typename... T>
    void operator()(T &...v)
    {
        (one(v), ...);
    }

private:
    template <typename T>
    void one(T &v)
    {
        if constexpr (std::is_enum_v<T>) {
            qint32 x = 0;
            m_in >> x;
            v = T(x);
        } else if constexpr (isList<T>) {
            qint64 n = 0;
            m_in >> n;
            v.clear();
            // A count is checked before it is used, so a damaged one cannot start a huge loop:
            // 1000 elements with 12 bytes left marks the stream corrupt, and the loop below does
            // not run. That loop also stops when an element fails to read. The status stays set,
            // and decodePlayRequest sees it at the end.
            if (n < 0 || n > m_in.device()->bytesAvailable()) // each element takes a byte at least
                m_in.setStatus(QDataStream::ReadCorruptData);
            for (qint64 i = 0; i < n && m_in.status() == QDataStream::Ok; ++i) {
                typename T::value_type e{};
                one(e);
                v << e;
            }
        } else if constexpr (isArray<T>) {
            for (auto &e : v)
                one(e);
        } else if constexpr (isOptional<T>) {
            bool has = false;
            m_in >> has;
            // Emptied first, so a value the target held before does not survive when the bytes say
            // there is none.
            v.reset();
            if (has) {
                typename T::value_type e{};
                one(e);
                v = std::move(e);
            }
        } else if constexpr (requires { m_in >> v; })
            m_in >> v;
        else
            fields(*this, v);
    }
    QDataStream &m_in;
};

} // namespace

// The stream keeps its default format version here and in decodePlayRequest; setting another in
// one of them means setting it in the other.
QByteArray encodePlayRequest(const PlayRequest &request)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    Writer write(out);
    write(request);
    return bytes;
}

Result<PlayRequest> decodePlayRequest(const QByteArray &bytes)
{
    QDataStream in(bytes);
    PlayRequest request;
    Reader read(in);
    read(request);
    // Bytes left over count as an error just as missing ones do: they show that the two ends do
    // not agree on the fields, even if each single read went well.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return fail(QStringLiteral("the request to play the disc cannot be read"));
    return request;
}

void writeFailure(QDataStream &out, const std::optional<MuxError> &failure)
{
    // The flag comes first, and without a failure it is all that is written. The order of the
    // values after it must match readFailure.
    out << failure.has_value();
    if (failure)
        out << failure->reason() << failure->tool() << failure->toolOutput() << qint32(failure->track())
            << failure->isCheckFault();
}

std::optional<MuxError> readFailure(QDataStream &in)
{
    bool has = false;
    in >> has;
    if (!has)
        return std::nullopt;
    QString reason, tool;
    QStringList output;
    qint32 track = 0;
    bool check = false;
    in >> reason >> tool >> output >> track >> check;
    // A fault found by a check is built from its reason and track alone. The tool and its output
    // are read in both cases, so that the stream stands at the right place for what follows. The
    // stream's status is left to the caller: at the end of the data the flag reads as false, which
    // looks like no failure.
    return check ? MuxError::foundByCheck(reason, track) : MuxError(reason, tool, output, track);
}

} // namespace corvala::mux
