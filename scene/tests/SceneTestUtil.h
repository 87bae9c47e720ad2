/*
 * Builds scene actions and turns them into bytes for tests, with the point comparison working on
 * bit patterns so that a round trip through the stream can be checked exactly.
 */
#pragma once

#include "scene/uScene.h"

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline TSceneAction MakeAction(TSceneActionType Kind, std::uint64_t Data = 0, std::vector<TPointF> Points = {}) {
    return MakeSceneAction(Kind, Data, std::move(Points));
}

inline TSceneActionType Kind(int Value) {
    // The cast is unchecked, so a test can also ask for a number that has no named action.
    return static_cast<TSceneActionType>(Value);
}

inline Bytes Encode(const TSceneAction& Action) {
    TMemoryStream stream;
    TScene::ActionToStream(Action, stream);
    return stream.Bytes();
}

// Compares coordinates bit for bit, so NaN payloads and signed zeros count.
inline bool SamePointBits(const TPointF& A, const TPointF& B) {
    return std::bit_cast<std::uint32_t>(A.X) == std::bit_cast<std::uint32_t>(B.X) &&
           std::bit_cast<std::uint32_t>(A.Y) == std::bit_cast<std::uint32_t>(B.Y);
}
