#pragma once

#include "link/SceneSync.h"
#include "scene/uLiveStrokes.h"
#include "scene/uScene.h"
#include "tethering/TetheringTypes.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// The app protocol: what a companion and a desktop of group "Zelvane" say to each other over a
// tethering connection, one resource per message, told apart by the resource's hint. The wire of each
// payload is written down in docs/app-protocol.md; this is its one implementation, shared by the
// desktop, zelvane-cast and the companion app.
//
// Every decoder takes bytes from the network and gives a value or the reason it cannot: nothing a peer
// sends can make it throw, allocate without bound or read past what arrived.
namespace AppProtocol {

// The tethering group a desktop's profile belongs to and companions look for.
inline const QString Group = QStringLiteral("Zelvane");

// Hints, compared whole, character for character and case-sensitive.
inline const QString SceneUpdateHint = QStringLiteral("SceneUpdate");       // companion -> desktop, stream
inline const QString StrokeProgressHint = QStringLiteral("StrokeProgress"); // companion -> desktop, stream
inline const QString DesktopNameHint = QStringLiteral("DesktopName");       // desktop -> companion, string
inline const QString DesktopSurfaceHint = QStringLiteral("DesktopSurface"); // desktop -> companion, stream
inline const QString SceneSyncHint = QStringLiteral("SceneSync");           // desktop -> companion, stream
inline const QString LiveStrokesHint = QStringLiteral("LiveStrokes");       // desktop -> companion, stream

// Largest payload a connection carries: what fits in the tethering frame maximum with room for the
// resource's own keys.
constexpr std::int64_t MaxPayloadBytes = 16 * 1024 * 1024 - 4096;

} // namespace AppProtocol

// What a stroke-in-progress update asks for.
enum TStrokeProgressOp : std::uint32_t {
    spPoints = 1, // Points continue the stroke from index First (a stroke starts with First 0)
    spCancel = 2, // the stroke is abandoned; it will not be finished
};

// One update of a stroke while it is drawn: its identifier (never 0, chosen by the companion), and the
// points from index First on, normalised like a stored stroke's. An update with no points says the
// pen is still down.
struct TStrokeProgress {
    std::uint32_t Stroke = 0;
    TStrokeProgressOp Op = spPoints;
    std::uint32_t First = 0;
    std::vector<TPointF> Points;

    static constexpr std::int64_t HeaderSize = 16;
    static constexpr std::int64_t PointSize = 8;
    // Points one update can carry, and that one stroke in progress may grow to.
    static constexpr std::uint32_t MaxPoints =
        static_cast<std::uint32_t>((AppProtocol::MaxPayloadBytes - HeaderSize) / PointSize);

    friend bool operator==(const TStrokeProgress&, const TStrokeProgress&) = default;
};

static_assert(TStrokeProgress::MaxPoints == TLiveStrokes::DefaultMaxPoints,
              "a desktop holds as many points of a stroke in progress as one update can carry");

// The size of the desktop's drawing surface in device-independent pixels: the shape a companion gives
// its own surface, so that a drawing keeps its proportions on both sides.
struct TSurfaceSize {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;

    static constexpr std::int64_t PayloadSize = 8;
    // A larger side is no window's: X11 keeps window coordinates in 16 signed bits, and no screen, or
    // row of screens, comes near it.
    static constexpr std::uint32_t MaxSide = 32767;

    friend bool operator==(const TSurfaceSize&, const TSurfaceSize&) = default;
};

enum class TAppMessageKind : std::uint8_t {
    amIgnored,        // not an app-protocol message this side acts on; Reason says why
    amSceneAction,    // Action holds one whole scene action
    amStrokeProgress, // Progress holds a stroke-in-progress update
    amDesktopName,    // Name holds the desktop's name
    amDesktopSurface, // Surface holds the size of the desktop's drawing surface
    amSceneSync,      // Sync holds the desktop's drawing, or what changed of it
    amLiveStrokes,    // Live holds what others' strokes in progress did since the last
};

struct TAppMessage {
    TAppMessageKind Kind = TAppMessageKind::amIgnored;
    QString Reason;
    TSceneAction Action;
    TStrokeProgress Progress;
    QString Name;
    TSurfaceSize Surface;
    TSceneSync Sync;
    std::vector<TLiveStrokeEntry> Live;
};

namespace AppProtocol {

// A "SceneUpdate" payload: one scene action stream.
QByteArray EncodeSceneAction(const TSceneAction& Action);
// A "StrokeProgress" payload.
QByteArray EncodeStrokeProgress(const TStrokeProgress& Progress);
// Reads a "StrokeProgress" payload; false with Reason set when the bytes are not one whole update.
bool DecodeStrokeProgress(const QByteArray& Bytes, TStrokeProgress& Progress, QString& Reason);

// A "DesktopSurface" payload.
QByteArray EncodeSurfaceSize(const TSurfaceSize& Size);
// Reads a "DesktopSurface" payload; false with Reason set when the bytes are not exactly one size
// with both sides from 1 to TSurfaceSize::MaxSide.
bool DecodeSurfaceSize(const QByteArray& Bytes, TSurfaceSize& Size, QString& Reason);

// What a received resource says. A "SceneUpdate" must be a non-empty stream whose first action is
// whole (bytes after it are not read); a "StrokeProgress" a stream holding exactly one update; a
// "DesktopName" a string; a "DesktopSurface" a stream holding exactly one size; a "SceneSync" a
// stream holding exactly one message (link/SceneSync.h). Anything else is amIgnored.
TAppMessage Decode(const TRemoteResource& Resource);
// The same for a hint and the bytes of a stream resource (the browser's socket carries these).
TAppMessage DecodeStream(const QString& Hint, const QByteArray& Bytes);

} // namespace AppProtocol
