#pragma once

#include "host/Room.h"
#include "scene/uLiveStrokes.h"
#include "tethering/TetheringTypes.h"

#include <QSettings>

// The desktop's tethering budgets as its settings file may set them, in group "Budgets", one key a
// field (sizes in bytes):
//   UnhandledResourceBytes, ProfilesPerPeer, CborItemsPerFrame, CborDepthPerFrame,
//   ManagerIdentifierLength, RepeatMemoryBytes, UnpairedConnectionsPerAddress, UnpairedConnections,
//   ManagersPerDiscovery, ProfilesPerDiscovery, SceneMemoryBytes for the drawing itself,
//   LiveStrokePoints for the strokes in progress, and Participants, how many people may draw at once
//   (pages and companions together)
// A key that is absent keeps the default; one that is not a positive whole number keeps it too, with a
// warning, so that a typing slip never takes a budget away.
struct TDesktopBudgets {
    TTetheringBudgets Tethering;
    // Bytes the stored drawing may take; past it strokes are refused until an undo or a clear.
    std::int64_t SceneMemoryBytes = std::int64_t{256} * 1024 * 1024;
    // Points the strokes in progress hold together, everyone's; past it the largest are drawn with
    // fewer of their points, never refused.
    std::int64_t LiveStrokePoints = std::int64_t(TLiveStrokes::DefaultBudgetPoints);
    // People drawing at once; the next is refused with the reason, until someone leaves.
    int Participants = TRoom::DefaultCapacity;
};

TDesktopBudgets ReadDesktopBudgets(QSettings& Settings);
