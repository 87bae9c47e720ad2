#pragma once

#include <cstdint>

// Why a step of a companion session failed. The text of the tethering component stays in Detail for
// people; callers decide on this.
enum class TSessionError : std::uint8_t {
    seNone,
    seNoDesktop,        // nothing answered, or nothing that matches
    seNoProfile,        // the desktop offers no profile of the group
    sePasswordRequired, // the desktop has a password and none was given
    seWrongPassword,    // the desktop did not accept the password
    seRateLimited,      // the desktop refuses to pair for a while after wrong passwords
    seUnproven,         // a password was given, and the desktop paired without proving it knows it
    seUnsupported,      // a password was given, and the desktop is too old to check it safely
    seRefused,          // the desktop did not accept the pairing or the connection for another reason
    seLost,             // the connection went, or the desktop did not acknowledge in time
    seTooLarge,         // the message is larger than a connection carries; nothing was sent or queued
    seNotTaken,         // the desktop answered that it did not take a message (its drawing is full, say);
                        // that message is dropped, and the connection and the messages after it go on
    seConnectRefused,   // the desktop paired but would not take the connection, for a reason of its own
                        // (a full room, say): Detail is its reason, meant for people; a later try may
                        // be taken
};
