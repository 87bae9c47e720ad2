#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// zelvane-cast, the companion on the command line. main() only wires the process's streams to
// RunCast, so tests run every command in-process.

enum TCastExit : int {
    ceOk = 0,
    ceBadInput = 1, // a file that cannot be read or written, a script with errors, a truncated stream
    ceUsage = 2,    // the command line itself is wrong
    ceNotFound = 3, // no desktop answered, none matched --to, or several did and none was chosen
    cePairing = 4,  // the desktop refused to pair: an access code is needed, it was wrong, it said wait, or it is
                    // too old to check one safely; or it paired and refused the connection, with a reason of its own
    ceLost = 5,     // the connection could not be made, or went before every action was acknowledged
};

struct TCastIo {
    std::istream& In;  // what "-" reads
    std::ostream& Out; // what "-" writes, and where decode prints
    std::ostream& Err;
    // A progress bar is drawn on Err only when it is a terminal.
    bool ErrIsTerminal = false;
};

// Args are the command-line arguments after the program name. Returns the exit status.
int RunCast(const std::vector<std::string>& Args, TCastIo& Io);
