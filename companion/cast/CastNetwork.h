/*
 * Declares the network commands and keeps beside them the option names they take and the help
 * texts that describe those options. The commands share one signature, so one function pointer
 * type can hold them, and they get their streams through the TCastIo passed in, which main fills
 * with the standard ones. The lists and the texts are separate data that nothing here ties
 * together: a new option has to go both into a list and into the text that explains it.
 */
#pragma once

#include "companion/cast/CastArgs.h"

#include <string_view>
#include <vector>

// The network commands of zelvane-cast: find desktops, pair, draw on them, unpair, measure.

int RunList(const TCommand& Command, const TArgs& Args, TCastIo& Io);
int RunSend(const TCommand& Command, const TArgs& Args, TCastIo& Io);
int RunClear(const TCommand& Command, const TArgs& Args, TCastIo& Io);
int RunUnpair(const TCommand& Command, const TArgs& Args, TCastIo& Io);
int RunSave(const TCommand& Command, const TArgs& Args, TCastIo& Io);
int RunWatch(const TCommand& Command, const TArgs& Args, TCastIo& Io);
int RunBench(const TCommand& Command, const TArgs& Args, TCastIo& Io);

// Where to look: --timeout, --host (repeatable), --group, --text.
inline const std::vector<std::string_view> DiscoveryOptions = {"--timeout", "--host", "--group", "--text"};
// Which desktop and how to pair: the above and --to, --access-code (--password is the same, see
// OptionAliases).
inline const std::vector<std::string_view> ConnectOptions = {"--timeout", "--host", "--group", "--text", "--to",
                                                             "--access-code"};
// Repeats the names in ConnectOptions and adds --rate, as a braced list cannot splice in another
// vector. An option added to ConnectOptions therefore has to be added here, in BenchOptions and in
// WatchOptions as well.
inline const std::vector<std::string_view> SendOptions = {"--timeout", "--host", "--group", "--text", "--to",
                                                          "--access-code", "--rate"};
// Kept apart from SendOptions because these two stand alone, while a name in the option lists
// takes a value, as in '--rate 20'.
inline const std::vector<std::string_view> SendFlags = {"--delay-from-script", "--live"};
inline const std::vector<std::string_view> BenchOptions = {"--timeout", "--host",  "--group",       "--text",
                                                           "--to",      "--count", "--access-code", "--points",
                                                           "--in-flight"};

// The defaults 1.5, 52317 and Zelvane are plain text here, so a change in the code that applies
// them leaves this text stale until it is edited too.
inline constexpr std::string_view DiscoveryHelp =
    "Discovery options:\n"
    "  --timeout S        how long to wait for answers, in seconds (default 1.5)\n"
    "  --host HOST[:PORT] probe this host only, by unicast; may be repeated. Without --host the probes go\n"
    "                     to every broadcast address, to the multicast group and to this machine\n"
    "                     (127.0.0.1); with it, only to the hosts given. PORT is the discovery port\n"
    "                     (default 52317).\n"
    "  --group G          only desktops with a profile in group G (default Zelvane; --group= for any)\n"
    "  --text T           only desktops with a profile whose text is T\n";

// Has no heading of its own: its rows carry on the list that DiscoveryHelp begins, with the same
// indent and description column, so it has to be printed straight after that text.
inline constexpr std::string_view ConnectHelp =
    "  --to NAME|ID|HOST  the desktop to use when several answer: its manager's name, its identifier (or\n"
    "                     the start of it), or an address (or localhost), which is probed directly\n"
    "  --access-code CODE the desktop's access code, when it has one (--password CODE is the same)\n";

// Like the other Details texts it ends with an empty line, so that whatever is printed next starts
// as a separate block.
inline constexpr std::string_view ListDetails =
    "Finds the desktops on the local network and prints one line for each: the manager's name, its\n"
    "identifier, the address and port it answers on, and its profiles with their groups.\n\n";

// A script file is checked whole before anything goes out, while standard input is taken line by
// line, so only there can the start of a faulty script reach the desktop. With --live, one point
// per 1/60 s means that a line of 120 points takes about 2 seconds.
inline constexpr std::string_view SendDetails =
    "Finds a desktop, pairs with it, connects and prints the name the desktop announces. Then sends\n"
    "every action of SCRIPT, each as one \"SceneUpdate\" stream, several at a time, and waits until the\n"
    "desktop has acknowledged them all. A connection that goes is made again once, and what was not\n"
    "acknowledged goes again (the desktop applies each action once). The desktop stays paired and keeps\n"
    "the drawing. A script with errors sends nothing. SCRIPT - reads standard input and sends each action\n"
    "as its line arrives; there a bad line stops the command after the actions before it.\n\n"
    "  --rate N             at most N actions per second (default: as fast as they are acknowledged)\n"
    "  --delay-from-script  pause at each 'wait MS' line for MS milliseconds after the action before it\n"
    "                       was acknowledged (without it, waits are skipped)\n"
    "  --live               show each line on the desktop while it is drawn: its points go out as a\n"
    "                       stroke in progress, one per display frame (1/60 s), then the finished line\n\n";

inline constexpr std::string_view ClearDetails =
    "Finds a desktop, pairs, connects and sends one clear action. A desktop keeps each companion's work\n"
    "apart, and a clear takes back the sender's own: every run of zelvane-cast is a companion of its\n"
    "own, so this one removes nothing that others drew. Only when no one's work is left does the\n"
    "background return to the default green. In a script sent with 'send', 'clear' takes back what\n"
    "that script drew before it.\n\n";

inline constexpr std::string_view UnpairDetails =
    "Finds a desktop, pairs with it and ends the pairing at once. A desktop takes a companion's own\n"
    "work away when it unpairs; as every run is a companion of its own, this leaves the drawing of\n"
    "others as it is.\n\n";

inline const std::vector<std::string_view> WatchOptions = {"--timeout", "--host", "--group", "--text", "--to",
                                                           "--access-code", "--for"};

inline constexpr std::string_view SaveDetails =
    "Finds a desktop, pairs and connects, and writes the picture the desktop shows to OUT.png, at the\n"
    "size of its drawing surface: the desktop sends its whole drawing to every companion that\n"
    "connects, and this paints it as the desktop does. Draws nothing. A desktop that sends no drawing\n"
    "(one older than this zelvane-cast) ends it with exit status 5.\n\n";

// Places are counted before the removal: when the last of five actions is undone, the comment
// names 4.
inline constexpr std::string_view WatchDetails =
    "Finds a desktop, pairs and connects, and after the line that says so prints the desktop's\n"
    "drawing as a script, then each\n"
    "change as it happens: a 'back' line for a new background, a line per action that comes, and a\n"
    "'# removed' comment naming the actions that went (by their place in the drawing before, from 0)\n"
    "when someone undid or cleared. Draws nothing. Runs until the connection ends (exit status 5),\n"
    "or for S seconds with --for S.\n\n";

// With K at 1 the round trip sets the limit: acknowledgements that take 10 ms allow at most 100
// actions per second, and K at 8 allows at most 800.
inline constexpr std::string_view BenchDetails =
    "Finds a desktop, pairs, connects and sends N freehand actions of P points as fast as the\n"
    "acknowledgements allow, with up to K sends waiting for their acknowledgement at any time. Prints\n"
    "the actions per second and the time from each send to its acknowledgement (p50, p99, max).\n"
    "The strokes stay on the desktop; 'zelvane-cast clear' removes them.\n\n"
    "  --count N      actions to send (default 10000)\n"
    "  --points P     points per freehand action (default 4)\n"
    "  --in-flight K  sends in flight (default 1: each waits for the one before it)\n\n";
