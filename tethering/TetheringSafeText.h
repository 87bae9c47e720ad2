#pragma once

#include <QString>

// Text that came from another machine (a desktop's name, a profile's text, a reason it gave), made fit
// to show a person: control characters and the invisible characters that reorder or hide text are
// replaced by U+FFFD, so an escape sequence cannot retitle or clear a terminal and a name cannot
// pretend to be another; and anything past MaxCharacters is cut, ending in "…".
QString SafeRemoteText(const QString& Text, qsizetype MaxCharacters = 64);
