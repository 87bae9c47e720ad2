#pragma once

#include "companion/ActionScript.h"
#include "companion/cast/CastCommands.h"
#include "scene/uScene.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the commands of zelvane-cast share: their parsed command line and the messages for bad input.

// The arguments of one command: values of the options it knows, and the rest in order.
struct TArgs {
    std::vector<std::pair<std::string, std::string>> Options;
    std::vector<std::string> Positional;
    bool Help = false;
    // --verbose, which every command takes: the libraries' logging goes to standard error too.
    bool Verbose = false;

    // The first value given for an option, nullptr when it was not given.
    const std::string* Option(std::string_view Name) const {
        for (const auto& [name, value] : Options)
            if (name == Name)
                return &value;
        return nullptr;
    }
    // Every value given for an option that may be repeated, in order.
    std::vector<std::string> All(std::string_view Name) const {
        std::vector<std::string> values;
        for (const auto& [name, value] : Options)
            if (name == Name)
                values.push_back(value);
        return values;
    }
    bool Flag(std::string_view Name) const { return Option(Name) != nullptr; }
};

struct TCommand {
    std::string_view Name;
    std::string_view Usage;
    std::string_view Summary;
    std::string_view Details;
    std::vector<std::string_view> ValueOptions; // options that take a value: --size WxH or --size=WxH
    std::vector<std::string_view> FlagOptions;  // options that stand alone: --delay-from-script
    std::size_t Positional;                     // exactly this many arguments besides options
    int (*Run)(const TCommand&, const TArgs&, TCastIo&);
};

inline constexpr std::string_view CastProgram = "zelvane-cast";

// Older spellings of options, each taken as the option it stands for wherever that one is taken:
// --password is from before the desktop and its drawing page called the secret an access code.
inline const std::vector<std::pair<std::string_view, std::string_view>> OptionAliases = {
    {"--password", "--access-code"}};

// The filter rules that keep the libraries' logging (Qt logging categories zelvane.*, warnings
// included) off standard error, set as a command starts unless it was given --verbose. Rules in
// QT_LOGGING_RULES come after them, so a user can still turn a category on.
inline constexpr std::string_view QuietLibraryRules = "zelvane.*=false";

// Prints the message with the command's usage and returns ceUsage.
int UsageError(const TCommand* Command, std::string_view Message, TCastIo& Io);
// Paints Scene on a Width x Height picture, as the desktop paints its window, and writes it as PNG
// to Path. Returns the exit status.
// With Drawing, the scene is a drawing of that size shown on the picture as the desktop shows it on a
// surface of another shape (DrawingPlace).
int WritePicture(TScene& Scene, int Width, int Height, const std::string& Path, TCastIo& Io,
                 std::optional<std::pair<int, int>> Drawing = std::nullopt);
// Prints "zelvane-cast: MESSAGE" and returns Status.
int Fail(std::string_view Message, TCastIo& Io, int Status = ceBadInput);
// "<stdin>" for "-", the path otherwise.
std::string DisplayName(const std::string& Path);
// Reads and parses a whole script; prints its errors, ending with "...; nothing was Consequence",
// and returns nothing when it has any.
std::optional<TScript> LoadScript(const std::string& Path, TCastIo& Io, std::string_view Consequence);
