#pragma once

#include "tethering/TetheringTypes.h"

#include <QSettings>

// The desktop's tethering budgets as its settings file may set them, in group "Budgets", one key a
// field (sizes in bytes):
//   UnhandledResourceBytes, ProfilesPerPeer, CborItemsPerFrame, CborDepthPerFrame,
//   ManagerIdentifierLength, RepeatMemoryBytes, UnpairedConnectionsPerAddress, UnpairedConnections,
//   ManagersPerDiscovery, ProfilesPerDiscovery
// A key that is absent keeps the library's default; one that is not a positive whole number keeps it
// too, with a warning, so that a typing slip never takes a budget away.
TTetheringBudgets ReadDesktopBudgets(QSettings& Settings);
