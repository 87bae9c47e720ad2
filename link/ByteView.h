/*
 * Lets code that expects a TStream read a QByteArray in place, keeping only a reference and a read
 * position.
 */
#pragma once

#include "platform/Stream.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

// A read-only stream over bytes that someone else owns, so a payload is decoded where it lies.
class TByteView final : public TStream {
public:
    // Bytes must outlive the view and stay unchanged in size while it is read; a temporary would
    // leave the reference dangling.
    explicit TByteView(const QByteArray& Bytes) : fBytes(Bytes) {}
    std::int64_t Read(void* Buffer, std::int64_t Count) override {
        // A negative Count becomes 0 and a large one is cut to Remaining(), so callers must
        // compare the result with what they asked for.
        const std::int64_t n = std::min<std::int64_t>(std::max<std::int64_t>(Count, 0), Remaining());
        if (n > 0)
            std::memcpy(Buffer, fBytes.constData() + fPosition, static_cast<std::size_t>(n));
        fPosition += n;
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Position() const override { return fPosition; }
    void SetPosition(std::int64_t Position) override { fPosition = std::max<std::int64_t>(Position, 0); }
    std::int64_t Size() const override { return fBytes.size(); }

private:
    const QByteArray& fBytes;
    std::int64_t fPosition = 0;
};
