#pragma once

#include "tethering/TetheringEngineHandle.h"
#include "tethering/TetheringEvents.h"
#include "tethering/TetheringState.h"

// Internal to the tethering library: the parts of one manager that its profiles and its network thread
// share, owned together. Each part keeps its own lock.
struct TTetheringCore {
    TTetheringState State;
    TTetheringEvents Events{State};
    TTetheringEngineHandle Engine;
};
