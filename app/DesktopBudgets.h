#pragma once

#include "tethering/TetheringTypes.h"

#include <QSettings>

// The desktop's tethering budgets as its settings file may set them, in group "Budgets", one key a
// field (sizes in bytes):
//   UnhandledResourceBytes, ProfilesPerPeer, CborItemsPerFrame, CborDepthPerFrame,
//   ManagerIdentifierLength, RepeatMemoryBytes, UnpairedConnectionsPerAddress, UnpairedConnections,
//   ManagersPerDiscovery, ProfilesPerDiscovery, and SceneMemoryBytes for the drawing itself
// A key that is absent keeps the default; one that is not a positive whole number keeps it too, with a
// warning, so that a typing slip never takes a budget away.
struct TDesktopBudgets {
    TTetheringBudgets Tethering;
    // Bytes the stored drawing may take; past it strokes are refused until an undo or a clear.
    std::int64_t SceneMemoryBytes = std::int64_t{256} * 1024 * 1024;
};

TDesktopBudgets ReadDesktopBudgets(QSettings& Settings);
