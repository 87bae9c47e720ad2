#pragma once

#include "scene/uScene.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The action script: scene actions written as text, one per line (docs/action-script.md).

enum class TScriptItemKind : std::uint8_t { Action, Pause };

// One line of a script that does something: a scene action, or a pause between actions.
struct TScriptItem {
    TScriptItemKind Kind = TScriptItemKind::Action;
    TSceneAction Action;           // when Kind is Action; holds exactly PointCount points
    std::uint32_t PauseMs = 0;     // when Kind is Pause
    std::size_t Line = 0;          // where it was written, counting from 1
};

struct TScriptError {
    std::string File;
    std::size_t Line = 0;
    std::string Message; // says what was expected, and what was found instead

    // "FILE:LINE: MESSAGE", the form editors and terminals know how to jump to.
    std::string ToString() const;
};

struct TScript {
    std::vector<TScriptItem> Items;
    // Every line that did not parse. A script with any error must not be acted on at all.
    std::vector<TScriptError> Errors;

    bool Ok() const { return Errors.empty(); }
};

// Parses the whole text. FileName only goes into the errors.
TScript ParseActionScript(std::string_view Text, std::string_view FileName);

// One action as a script line, without the line break. The named forms are used where the action
// fits them, "raw" otherwise; parsing the line and encoding the result gives the same scene action
// stream as encoding Action itself, and coordinates come back bit for bit (NaN payloads included).
std::string ActionToScriptLine(const TSceneAction& Action);
std::string PauseToScriptLine(std::uint32_t Milliseconds);
