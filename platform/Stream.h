#pragma once

#include <cstdint>
#include <span>
#include <vector>

// A byte stream with a current position. Reads copy what is there and report how much: reading at or
// past the end is not an error, it simply copies nothing.
class TStream {
public:
    virtual ~TStream() = default;

    // Copies up to Count bytes from the current position into Buffer, moves past them and returns how
    // many were copied (fewer near the end, 0 at the end or for a Count of 0 or less).
    virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;

    // Writes Count bytes at the current position and moves past them; returns how many were written.
    virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;

    virtual std::int64_t Position() const = 0;
    virtual void SetPosition(std::int64_t Position) = 0;
    virtual std::int64_t Size() const = 0;

    std::int64_t Remaining() const {
        const std::int64_t left = Size() - Position();
        return left > 0 ? left : 0;
    }
};

// A growable stream held in memory. Writing past the end grows it; a gap left by a position set past
// the end reads back as zeros.
class TMemoryStream final : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<std::uint8_t> Bytes) : fBytes(std::move(Bytes)) {}
    explicit TMemoryStream(std::span<const std::uint8_t> Bytes) : fBytes(Bytes.begin(), Bytes.end()) {}

    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;

    std::int64_t Position() const override { return fPosition; }
    // Negative positions are taken as 0.
    void SetPosition(std::int64_t Position) override { fPosition = Position < 0 ? 0 : Position; }
    std::int64_t Size() const override { return static_cast<std::int64_t>(fBytes.size()); }

    const std::vector<std::uint8_t>& Bytes() const { return fBytes; }
    std::vector<std::uint8_t> TakeBytes();
    void Clear();

private:
    std::vector<std::uint8_t> fBytes;
    std::int64_t fPosition = 0;
};
