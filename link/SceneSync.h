#pragma once

#include "scene/uScene.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The desktop's drawing as it tells it to every companion and page, so that each shows what the
// desktop shows: the background and the stored actions of everyone, in the desktop's order. A receiver
// keeps a copy of the list; each message brings the copy up to date from what the receiver already
// holds. Stored actions change in two ways only, appended at the end or removed from anywhere (an
// undo or a clear of one person), so a message is: the background, the indices of the receiver's
// actions that are gone, and the actions that follow. The wire form is in docs/app-protocol.md.
struct TSceneSync {
    // The receiver starts from an empty list (the first message, or a receiver the desktop lost track
    // of).
    bool Whole = false;
    // After this message the receiver holds the desktop's whole drawing as it was when sent; without
    // it, more follows.
    bool Complete = false;
    TAlphaColor Background = TScene::DefaultClearColor;
    // Indices into the receiver's list before this message, ascending.
    std::vector<std::uint32_t> Removed;
    std::vector<TSceneAction> Appended;

    static constexpr std::uint8_t WholeFlag = 0x01;
    static constexpr std::uint8_t CompleteFlag = 0x02;
    static constexpr std::int64_t HeaderSize = 13; // flags, background, removed count, appended count
};

// The strokes others are drawing right now, as the desktop tells a companion: each by a slot the
// desktop gives its sender for as long as it is connected. Points continue a stroke from First on,
// with the pen it is drawn with; a stroke whose Id changes starts again from 0. An ended stroke went
// (finished, and in the drawing by now, or abandoned).
struct TLiveStrokeEntry {
    enum TOp : std::uint8_t { opPoints = 1, opEnded = 2 };
    std::uint32_t Slot = 0;
    TOp Op = opPoints;
    std::uint32_t Id = 0;
    TAlphaColor Color = 0;
    float Width = 1.0f;
    std::uint32_t First = 0;
    std::vector<TPointF> Points;
};

namespace LiveStrokesMessage {

QByteArray Encode(const std::vector<TLiveStrokeEntry>& Entries);
// False with Reason set when the bytes are not exactly one message.
bool Decode(const QByteArray& Bytes, std::vector<TLiveStrokeEntry>& Entries, QString& Reason);

} // namespace LiveStrokesMessage

namespace SceneSync {

QByteArray Encode(const TSceneSync& Sync);
// Reads one message; false with Reason set when the bytes are not exactly one. What it holds is
// bounded by the bytes given: nothing is allocated for counts the bytes cannot hold.
bool Decode(const QByteArray& Bytes, TSceneSync& Sync, QString& Reason);
// Brings Scene, a receiver's copy, up to date. False with Reason set, and Scene unchanged, when Sync
// names actions the copy does not hold: the copy has lost track, and waits for a whole drawing.
bool Apply(TScene& Scene, TSceneSync Sync, QString& Reason);

} // namespace SceneSync

// What one receiver has been told of a scene, and the next message that brings it up to date. Holds
// no stored action alive: an action undone since the receiver was told of it is freed all the same.
class TSceneSyncSender {
public:
    // The next message for the receiver, with at most ByteBudget bytes of actions (and at least one
    // action when any is due), or nothing when the receiver holds the scene as it is. The receiver is
    // taken to hold what the message says from now on.
    std::optional<TSceneSync> Next(const TScene& Scene, std::int64_t ByteBudget);
    // Whether Next would say nothing.
    bool UpToDate(const TScene& Scene) const;
    // The receiver is taken to hold nothing: its next message is a whole drawing.
    void Restart() { fStarted = false; }

private:
    static bool Same(const std::weak_ptr<const TSceneAction>& Known, const std::shared_ptr<const TSceneAction>& Stored);

    bool fStarted = false;
    TAlphaColor fBackground = TScene::DefaultClearColor;
    std::vector<std::weak_ptr<const TSceneAction>> fKnown;
};
