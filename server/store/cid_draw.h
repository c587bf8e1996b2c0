// The CIDs new cameras get: nine digits drawn at random, so that one camera's number tells
// nothing of another's (numbers one after the other let a stranger try the next one). Nine
// digits fit the 10-byte cid field and the reply word.
#pragma once

#include <cstdint>
#include <functional>

inline constexpr int32_t kFirstDrawnCid = 100000000;
inline constexpr int32_t kLastDrawnCid = 999999999;
// A number that is taken (or lost to another relay node) is drawn again, this often at most.
inline constexpr int kCidDraws = 16;

// One candidate, kFirstDrawnCid to kLastDrawnCid, each as likely (libsodium's generator).
using CidDraw = std::function<int32_t()>;
int32_t DrawCid();
