#pragma once

// The project's version, as the build gives it (project() in CMakeLists.txt): what --version and
// the About text of every program say.
inline constexpr char ZelvaneVersion[] = ZELVANE_VERSION;
