/*
 * Keeps a copy of a scene in step by sending differences, and packs strokes in progress for the
 * wire. TSceneSyncSender remembers which actions it has handed out; Next compares them with the
 * scene and gives the removals and additions, which Encode and Decode carry as bytes and Apply
 * performs on the copy. Removed indices refer to the copy as the previous sync left it, so syncs
 * must be applied in order, with none left out.
 */
#include "link/SceneSync.h"

#include "link/ByteView.h"
#include "link/LittleEndian.h"

#include <algorithm>
#include <bit>

using namespace Qt::StringLiterals;

QByteArray SceneSync::Encode(const TSceneSync& Sync) {
    QByteArray bytes;
    bytes.append(static_cast<char>((Sync.Whole ? TSceneSync::WholeFlag : 0) |
                                   (Sync.Complete ? TSceneSync::CompleteFlag : 0)));
    LittleEndian::PutU32(bytes, Sync.Background);
    LittleEndian::PutU32(bytes, static_cast<std::uint32_t>(Sync.Removed.size()));
    for (std::uint32_t index : Sync.Removed)
        LittleEndian::PutU32(bytes, index);
    LittleEndian::PutU32(bytes, static_cast<std::uint32_t>(Sync.Appended.size()));
    TMemoryStream stream;
    for (const TSceneAction& action : Sync.Appended)
        TScene::ActionToStream(action, stream);
    bytes.append(reinterpret_cast<const char*>(stream.Bytes().data()), static_cast<qsizetype>(stream.Bytes().size()));
    return bytes;
}

bool SceneSync::Decode(const QByteArray& Bytes, TSceneSync& Sync, QString& Reason) {
    Sync = TSceneSync();
    const qsizetype size = Bytes.size();
    // The smallest message Encode makes is 1 + 4 + 4 + 4 = 13 bytes: flags, background and two
    // counts. The unchecked reads below and the subtraction in the removed check rely on that much
    // being there.
    if (size < TSceneSync::HeaderSize) {
        Reason = u"a scene sync of %1 bytes"_s.arg(size);
        return false;
    }
    const char* data = Bytes.constData();
    Sync.Whole = (data[0] & TSceneSync::WholeFlag) != 0;
    Sync.Complete = (data[0] & TSceneSync::CompleteFlag) != 0;
    Sync.Background = LittleEndian::GetU32(data + 1);
    const std::uint32_t removed = LittleEndian::GetU32(data + 5);
    // The count is held against the bytes left before anything is resized, and by dividing, so a
    // huge count cannot overflow. With 21 bytes, (21 - 9 - 4) / 4 allows two indices.
    qsizetype at = 9;
    // The appended count follows the indices.
    if (removed > static_cast<std::uint64_t>(size - at - 4) / 4) {
        Reason = u"a scene sync announces %1 removed actions it does not hold"_s.arg(removed);
        return false;
    }
    Sync.Removed.resize(removed);
    for (std::uint32_t& index : Sync.Removed) {
        index = LittleEndian::GetU32(data + at);
        at += 4;
    }
    const std::uint32_t appended = LittleEndian::GetU32(data + at);
    at += 4;
    // No action takes less than its header, so this bounds the resize by the message's own size.
    // ActionFromStream still finds an action whose points are cut short.
    if (appended > static_cast<std::uint64_t>(size - at) / TScene::HeaderSize) {
        Reason = u"a scene sync announces more actions than it holds"_s;
        return false;
    }
    TByteView view(Bytes);
    view.SetPosition(at);
    Sync.Appended.resize(appended);
    for (TSceneAction& action : Sync.Appended) {
        if (!TScene::ActionFromStream(action, view)) {
            Reason = u"a scene sync ends inside an action"_s;
            return false;
        }
    }
    if (view.Position() != view.Size()) {
        Reason = u"a scene sync has %1 bytes after its last action"_s.arg(view.Size() - view.Position());
        return false;
    }
    return true;
}

bool SceneSync::Apply(TScene& Scene, TSceneSync Sync, QString& Reason) {
    // A whole sync starts from an empty list, so any removed index in it is refused. All indices
    // are checked before the scene is touched: a refused sync leaves it as it was. For five
    // actions {1, 3} passes, while {3, 1}, {1, 1} and {5} fail.
    const std::uint32_t count = Sync.Whole ? 0 : Scene.ActionCount();
    for (std::size_t i = 0; i < Sync.Removed.size(); ++i) {
        if (Sync.Removed[i] >= count || (i > 0 && Sync.Removed[i] <= Sync.Removed[i - 1])) {
            Reason = u"a scene sync removes action %1 of %2, or not in order"_s.arg(Sync.Removed[i]).arg(count);
            return false;
        }
    }
    if (Sync.Whole) {
        // Clear() also brings the background back; the message's own follows.
        Scene.Clear();
    }
    // Removal comes before the additions because the indices count the old list.
    Scene.RemoveActions(Sync.Removed);
    Scene.AddAction(MakeSceneAction(saBackColor, Sync.Background));
    for (TSceneAction& action : Sync.Appended) {
        // Every kind the desktop stores is stored here too; the kinds it never stores have no place
        // in its list, and are left out rather than applied.
        if (action.Action == saBackColor || action.Action == saClear || action.Action == saUndo)
            continue;
        Scene.AddAction(std::move(action));
    }
    return true;
}

bool TSceneSyncSender::Same(const std::weak_ptr<const TSceneAction>& Known,
                            const std::shared_ptr<const TSceneAction>& Stored) {
    // Neither ordering before the other means both share one control block. This works without
    // locking even when the action is gone, and the weak pointer keeps that block from being
    // reused, so a new action is never taken for an old one.
    return !Known.owner_before(Stored) && !Stored.owner_before(Known);
}

bool TSceneSyncSender::UpToDate(const TScene& Scene) const {
    // Comparing the last action is enough when the counts agree: a removal further up would have
    // moved it to a lower index. The count is compared first, which keeps known - 1 within the
    // scene.
    const std::size_t known = fKnown.size();
    return fStarted && fBackground == Scene.ClearColor() && known == Scene.ActionCount() &&
           (known == 0 || Same(fKnown.back(), Scene.SharedAction(static_cast<std::uint32_t>(known - 1))));
}

// What is returned is recorded as known at once, so the caller must deliver it. When the budget
// cuts a sync short, the next call continues after the last action given; call until nothing comes
// back.
std::optional<TSceneSync> TSceneSyncSender::Next(const TScene& Scene, std::int64_t ByteBudget) {
    if (UpToDate(Scene))
        return std::nullopt;
    TSceneSync sync;
    sync.Background = Scene.ClearColor();
    if (!fStarted) {
        sync.Whole = true;
        // With nothing known the walk below is skipped, so a whole sync carries no removals, as
        // Apply demands.
        fKnown.clear();
        fStarted = true;
    }
    // Actions are only ever appended at the end or removed, so a known action still at its own index
    // has lost nothing before it: the usual case, a few appended, needs no walk.
    const std::uint32_t count = Scene.ActionCount();
    const std::size_t known = fKnown.size();
    const bool prefix = known <= count &&
                        (known == 0 || Same(fKnown.back(), Scene.SharedAction(static_cast<std::uint32_t>(known - 1))));
    if (!prefix) {
        std::vector<std::weak_ptr<const TSceneAction>> kept;
        kept.reserve(std::min<std::size_t>(known, count));
        // Walks both lists in step, relying on the scene keeping its order. Known A B C D against
        // a scene of A C D E keeps A, C and D and removes index 1; E is then left for the loop
        // that appends. The indices come out ascending, as Apply requires.
        std::uint32_t next = 0;
        for (std::size_t i = 0; i < known; ++i) {
            if (next < count && Same(fKnown[i], Scene.SharedAction(next))) {
                kept.push_back(std::move(fKnown[i]));
                ++next;
            } else {
                sync.Removed.push_back(static_cast<std::uint32_t>(i));
            }
        }
        fKnown = std::move(kept);
    }
    std::int64_t bytes = 0;
    for (auto i = static_cast<std::uint32_t>(fKnown.size()); i < count; ++i) {
        const std::int64_t cost = TScene::HeaderSize + TScene::PointSize * Scene.StoredAction(i).PointCount;
        // The first action goes whatever its size, or one larger than the budget would block the
        // rest for good. With a budget of 1000, actions costing 600 and 500 go in two syncs.
        // Removals and the sync's own header are not counted.
        if (!sync.Appended.empty() && bytes + cost > ByteBudget)
            break;
        bytes += cost;
        sync.Appended.push_back(Scene.StoredAction(i));
        fKnown.push_back(Scene.SharedAction(i));
    }
    fBackground = sync.Background;
    sync.Complete = fKnown.size() == count;
    return sync;
}

QByteArray LiveStrokesMessage::Encode(const std::vector<TLiveStrokeEntry>& Entries) {
    QByteArray bytes;
    LittleEndian::PutU32(bytes, static_cast<std::uint32_t>(Entries.size()));
    for (const TLiveStrokeEntry& entry : Entries) {
        LittleEndian::PutU32(bytes, entry.Slot);
        bytes.append(static_cast<char>(entry.Op));
        LittleEndian::PutU32(bytes, entry.Id);
        // An ended stroke stops after 9 bytes. One with points has 16 more and then 8 for each
        // point, so three points make 49.
        if (entry.Op != TLiveStrokeEntry::opPoints)
            continue;
        LittleEndian::PutU32(bytes, entry.Color);
        LittleEndian::PutU32(bytes, std::bit_cast<std::uint32_t>(entry.Width));
        LittleEndian::PutU32(bytes, entry.First);
        LittleEndian::PutU32(bytes, static_cast<std::uint32_t>(entry.Points.size()));
        for (const TPointF& point : entry.Points) {
            LittleEndian::PutU32(bytes, std::bit_cast<std::uint32_t>(point.X));
            LittleEndian::PutU32(bytes, std::bit_cast<std::uint32_t>(point.Y));
        }
    }
    return bytes;
}

// Entries may be partly filled when this returns false; use them only on success.
bool LiveStrokesMessage::Decode(const QByteArray& Bytes, std::vector<TLiveStrokeEntry>& Entries, QString& Reason) {
    Entries.clear();
    const char* data = Bytes.constData();
    const qsizetype size = Bytes.size();
    qsizetype at = 0;
    const auto u32 = [&](std::uint32_t& Value) {
        if (size - at < 4)
            return false;
        Value = LittleEndian::GetU32(data + at);
        at += 4;
        return true;
    };
    std::uint32_t count = 0;
    // Each entry takes at least 9 bytes.
    if (!u32(count) || count > static_cast<std::uint64_t>(size - at) / 9) {
        Reason = u"a live strokes message announces more strokes than it holds"_s;
        return false;
    }
    Entries.resize(count);
    for (TLiveStrokeEntry& entry : Entries) {
        std::uint32_t color = 0;
        std::uint32_t width = 0;
        std::uint32_t points = 0;
        if (!u32(entry.Slot) || size - at < 1) {
            Reason = u"a live strokes message ends inside a stroke"_s;
            return false;
        }
        const auto op = static_cast<std::uint8_t>(data[at++]);
        // Checked before the cast, so Op holds only the two kinds whose layout is known here.
        if (op != TLiveStrokeEntry::opPoints && op != TLiveStrokeEntry::opEnded) {
            Reason = u"a live stroke of unknown kind %1"_s.arg(op);
            return false;
        }
        entry.Op = static_cast<TLiveStrokeEntry::TOp>(op);
        if (!u32(entry.Id)) {
            Reason = u"a live strokes message ends inside a stroke"_s;
            return false;
        }
        if (entry.Op != TLiveStrokeEntry::opPoints)
            continue;
        // The fields are read left to right, so the last test sees the bytes that remain after the
        // point count. It also lets the loop below read its points without checking each one.
        if (!u32(color) || !u32(width) || !u32(entry.First) || !u32(points) ||
            points > static_cast<std::uint64_t>(size - at) / 8) {
            Reason = u"a live strokes message ends inside a stroke"_s;
            return false;
        }
        entry.Color = color;
        entry.Width = std::bit_cast<float>(width);
        entry.Points.resize(points);
        for (TPointF& point : entry.Points) {
            point.X = std::bit_cast<float>(LittleEndian::GetU32(data + at));
            point.Y = std::bit_cast<float>(LittleEndian::GetU32(data + at + 4));
            at += 8;
        }
    }
    if (at != size) {
        Reason = u"a live strokes message has %1 bytes after its last stroke"_s.arg(size - at);
        return false;
    }
    return true;
}
