/*
 * Turns app messages into little-endian payloads and received resources back into TAppMessage
 * values. Decode picks a branch by hint, checks that the value has the right form and, for most
 * stream payloads, copies the bytes out under a size limit before parsing them; a scene update is
 * parsed straight from its stream. DecodeStream starts from bytes already in memory and shares the
 * same helpers. A message begins as amIgnored and gets its real Kind only once its payload has
 * decoded, so a failure always reaches the caller as an ignored message with a Reason. No state is
 * kept between calls.
 */
#include "link/AppProtocol.h"

#include "link/ByteView.h"
#include "link/LittleEndian.h"

#include <cstring>

using namespace Qt::StringLiterals;

namespace {

using LittleEndian::GetU32;
using LittleEndian::PutU32;

// Copies the bit pattern instead of converting the number: 0x3F800000 becomes 1.0, not
// 1065353216.0. memcpy does this without the aliasing trouble of a pointer cast.
float GetF32(const char* At) {
    const std::uint32_t bits = GetU32(At);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The inverse of GetF32. A plain cast to an integer would turn 0.5 into 0; this keeps every bit
// for the wire.
std::uint32_t Bits(float Value) {
    std::uint32_t bits;
    std::memcpy(&bits, &Value, sizeof bits);
    return bits;
}

// Kind is left at its default, amIgnored, so the reason is all that has to be filled in.
TAppMessage Ignored(QString Reason) {
    TAppMessage message;
    message.Reason = std::move(Reason);
    return message;
}

TAppMessage SceneAction(TStream& Stream) {
    // The stream may arrive at any position, and the action is read from its start.
    Stream.SetPosition(0);
    if (Stream.Size() <= 0)
        return Ignored(u"empty scene update"_s);
    TAppMessage message;
    if (!TScene::ActionFromStream(message.Action, Stream))
        return Ignored(u"scene update shorter than the action it announces"_s);
    // Set last: a failed read returns a fresh message from Ignored, so a half-filled Action never
    // leaves here.
    message.Kind = TAppMessageKind::amSceneAction;
    return message;
}

// The whole of a stream that must hold between Min and Max bytes, or nothing when it does not: its
// size is checked before anything is allocated for it.
std::optional<QByteArray> ReadWhole(TStream& Stream, std::int64_t Min, std::int64_t Max) {
    const std::int64_t size = Stream.Size();
    // Both bounds are inclusive, so passing the same value twice demands an exact size, as the
    // desktop surface does.
    if (size < Min || size > Max)
        return std::nullopt;
    // Zeroing is skipped because the read below has to fill the whole array; a short read drops
    // it, so unset bytes are never returned.
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    Stream.SetPosition(0);
    if (Stream.Read(bytes.data(), size) != size)
        return std::nullopt;
    return bytes;
}

TAppMessage StrokeProgress(const QByteArray& Bytes) {
    TAppMessage message;
    // The decoder writes its reason straight into the message, whose Kind is still amIgnored on
    // failure.
    if (!AppProtocol::DecodeStrokeProgress(Bytes, message.Progress, message.Reason))
        return message;
    message.Kind = TAppMessageKind::amStrokeProgress;
    return message;
}

TAppMessage DesktopSurface(const QByteArray& Bytes) {
    TAppMessage message;
    if (!AppProtocol::DecodeSurfaceSize(Bytes, message.Surface, message.Reason))
        return message;
    message.Kind = TAppMessageKind::amDesktopSurface;
    return message;
}

} // namespace

QByteArray AppProtocol::EncodeSceneAction(const TSceneAction& Action) {
    TMemoryStream stream;
    TScene::ActionToStream(Action, stream);
    // Copies the bytes, since the stream that holds them ends with this call.
    return QByteArray(reinterpret_cast<const char*>(stream.Bytes().data()), qsizetype(stream.Bytes().size()));
}

QByteArray AppProtocol::EncodeStrokeProgress(const TStrokeProgress& Progress) {
    QByteArray out;
    // Four 32-bit header fields, then X and Y for each point: two points take 16 + 2 * 8 = 32
    // bytes.
    out.reserve(qsizetype(TStrokeProgress::HeaderSize + TStrokeProgress::PointSize * Progress.Points.size()));
    PutU32(out, Progress.Stroke);
    PutU32(out, Progress.Op);
    PutU32(out, Progress.First);
    PutU32(out, static_cast<std::uint32_t>(Progress.Points.size()));
    for (const TPointF& point : Progress.Points) {
        PutU32(out, Bits(point.X));
        PutU32(out, Bits(point.Y));
    }
    return out;
}

// Progress is written only after all checks have passed, so a false return leaves the caller's
// value as it was.
bool AppProtocol::DecodeStrokeProgress(const QByteArray& Bytes, TStrokeProgress& Progress, QString& Reason) {
    // Must come before the four reads below, which reach up to byte 16.
    if (Bytes.size() < TStrokeProgress::HeaderSize) {
        Reason = u"stroke progress shorter than its header"_s;
        return false;
    }
    const char* at = Bytes.constData();
    const std::uint32_t stroke = GetU32(at);
    const std::uint32_t op = GetU32(at + 4);
    const std::uint32_t first = GetU32(at + 8);
    const std::uint32_t count = GetU32(at + 12);
    if (stroke == 0) {
        Reason = u"stroke progress for stroke 0"_s;
        return false;
    }
    if (op != spPoints && op != spCancel) {
        Reason = u"stroke progress with unknown operation %1"_s.arg(op);
        return false;
    }
    // The count is checked against the bytes before anything is allocated for it.
    if (count > TStrokeProgress::MaxPoints ||
        Bytes.size() != TStrokeProgress::HeaderSize + TStrokeProgress::PointSize * std::int64_t(count)) {
        // Surplus bytes fail as well as missing ones: a count of 3 needs 16 + 3 * 8 = 40 bytes, so
        // 39 and 41 both end here.
        Reason = u"stroke progress of %1 bytes announces %2 points"_s.arg(Bytes.size()).arg(count);
        return false;
    }
    // With the size already matched to the count, a valid cancel is exactly the 16 header bytes.
    if (op == spCancel && count != 0) {
        Reason = u"stroke cancel with points"_s;
        return false;
    }
    Progress.Stroke = stroke;
    // The cast relies on the check above, which lets only the two enumerators through.
    Progress.Op = static_cast<TStrokeProgressOp>(op);
    Progress.First = first;
    Progress.Points.resize(count);
    at += TStrokeProgress::HeaderSize;
    for (TPointF& point : Progress.Points) {
        point = {GetF32(at), GetF32(at + 4)};
        at += TStrokeProgress::PointSize;
    }
    return true;
}

QByteArray AppProtocol::EncodeSurfaceSize(const TSurfaceSize& Size) {
    QByteArray out;
    out.reserve(qsizetype(TSurfaceSize::PayloadSize));
    PutU32(out, Size.Width);
    PutU32(out, Size.Height);
    return out;
}

bool AppProtocol::DecodeSurfaceSize(const QByteArray& Bytes, TSurfaceSize& Size, QString& Reason) {
    if (Bytes.size() != TSurfaceSize::PayloadSize) {
        Reason = u"desktop surface of %1 bytes"_s.arg(Bytes.size());
        return false;
    }
    const std::uint32_t width = GetU32(Bytes.constData());
    const std::uint32_t height = GetU32(Bytes.constData() + 4);
    // The sides are unsigned, so a -1 written by a peer reads as 4294967295 and fails the upper
    // limit.
    if (width == 0 || height == 0 || width > TSurfaceSize::MaxSide || height > TSurfaceSize::MaxSide) {
        Reason = u"desktop surface of %1 x %2"_s.arg(width).arg(height);
        return false;
    }
    Size = {width, height};
    return true;
}

TAppMessage AppProtocol::Decode(const TRemoteResource& Resource) {
    const QString& hint = Resource.Hint();
    if (hint == SceneUpdateHint) {
        TStream* stream = Resource.Value().AsStream();
        // A string sent as a scene update carries no action.
        if (!stream)
            return Ignored(u"scene update sent as a string"_s);
        return SceneAction(*stream);
    }
    if (hint == StrokeProgressHint) {
        TStream* stream = Resource.Value().AsStream();
        if (!stream)
            return Ignored(u"stroke progress sent as a string"_s);
        // Only the outer limits are tested here; whether the size fits the announced count is left
        // to DecodeStrokeProgress, which DecodeStream also reaches.
        const std::optional<QByteArray> bytes =
            ReadWhole(*stream, TStrokeProgress::HeaderSize, MaxPayloadBytes);
        if (!bytes)
            return Ignored(u"stroke progress of %1 bytes"_s.arg(stream->Size()));
        return StrokeProgress(*bytes);
    }
    if (hint == DesktopNameHint) {
        // The one hint whose value must be a string, so the test is the reverse of the other
        // branches.
        if (Resource.ResType() != rtString)
            return Ignored(u"desktop name sent as a stream"_s);
        TAppMessage message;
        message.Kind = TAppMessageKind::amDesktopName;
        message.Name = Resource.Value().AsString();
        return message;
    }
    if (hint == DesktopSurfaceHint) {
        TStream* stream = Resource.Value().AsStream();
        if (!stream)
            return Ignored(u"desktop surface sent as a string"_s);
        const std::optional<QByteArray> bytes =
            ReadWhole(*stream, TSurfaceSize::PayloadSize, TSurfaceSize::PayloadSize);
        if (!bytes)
            return Ignored(u"desktop surface of %1 bytes"_s.arg(stream->Size()));
        return DesktopSurface(*bytes);
    }
    if (hint == SceneSyncHint || hint == LiveStrokesHint) {
        TStream* stream = Resource.Value().AsStream();
        if (!stream)
            return Ignored(u"%1 sent as a string"_s.arg(hint));
        // Anything under 4 bytes is turned away before either message decoder sees it.
        const std::optional<QByteArray> bytes = ReadWhole(*stream, 4, MaxPayloadBytes);
        if (!bytes)
            return Ignored(u"%1 of %2 bytes"_s.arg(hint).arg(stream->Size()));
        return DecodeStream(hint, *bytes);
    }
    return Ignored(u"unknown hint"_s);
}

// Has no branch for DesktopNameHint, because a name travels as a string; that hint ends as unknown
// here.
TAppMessage AppProtocol::DecodeStream(const QString& Hint, const QByteArray& Bytes) {
    if (Hint == SceneUpdateHint) {
        // Lets SceneAction read the array as a stream without copying it; the view is used only
        // while Bytes is alive.
        TByteView stream(Bytes);
        return SceneAction(stream);
    }
    if (Hint == StrokeProgressHint)
        return StrokeProgress(Bytes);
    if (Hint == DesktopSurfaceHint)
        return DesktopSurface(Bytes);
    if (Hint == SceneSyncHint) {
        TAppMessage message;
        QString reason;
        // The reason is kept apart from the message, so a partly decoded Sync is dropped with it
        // on failure.
        if (!SceneSync::Decode(Bytes, message.Sync, reason))
            return Ignored(reason);
        message.Kind = TAppMessageKind::amSceneSync;
        return message;
    }
    if (Hint == LiveStrokesHint) {
        TAppMessage message;
        QString reason;
        if (!LiveStrokesMessage::Decode(Bytes, message.Live, reason))
            return Ignored(reason);
        message.Kind = TAppMessageKind::amLiveStrokes;
        return message;
    }
    return Ignored(u"unknown hint"_s);
}
