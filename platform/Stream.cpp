/*
 * Copies bytes between callers' buffers and one growable byte vector; reading and writing share a
 * single position, so either moves where the other continues.
 */
#include "platform/Stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

std::int64_t TMemoryStream::Read(void* Buffer, std::int64_t Count) {
    const std::int64_t n = std::min(Count, Remaining());
    if (n <= 0)
        return 0;
    std::memcpy(Buffer, fBytes.data() + fPosition, static_cast<std::size_t>(n));
    fPosition += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count) {
    if (Count <= 0)
        return 0;
    const auto end = static_cast<std::size_t>(fPosition + Count);
    // Never shrinks: with 10 bytes held, writing 4 at position 8 grows it to 12, at position 2 it
    // stays 10.
    if (end > fBytes.size())
        fBytes.resize(end);
    std::memcpy(fBytes.data() + fPosition, Buffer, static_cast<std::size_t>(Count));
    fPosition += Count;
    return Count;
}

std::vector<std::uint8_t> TMemoryStream::TakeBytes() {
    fPosition = 0;
    // Leaves an empty vector behind, matching the position just reset.
    return std::exchange(fBytes, {});
}

void TMemoryStream::Clear() {
    fBytes.clear();
    fPosition = 0;
}
