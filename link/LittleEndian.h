#pragma once

// Unsigned integers as the app protocol and the drawing page's protocol put them on the wire: little
// endian, whatever the machine.
#include <QByteArray>

#include <cstdint>

namespace LittleEndian {

inline void PutU32(QByteArray& Out, std::uint32_t Value) {
    const char bytes[4] = {static_cast<char>(Value), static_cast<char>(Value >> 8), static_cast<char>(Value >> 16),
                           static_cast<char>(Value >> 24)};
    Out.append(bytes, 4);
}

// Reads four bytes at At.
inline std::uint32_t GetU32(const char* At) {
    const auto* b = reinterpret_cast<const unsigned char*>(At);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

} // namespace LittleEndian
