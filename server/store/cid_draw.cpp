/*
 * Draws one CID candidate without modulo bias; whether it is free, the caller finds out.
 */
#include "store/cid_draw.h"

#include <sodium.h>

int32_t DrawCid() {
    return kFirstDrawnCid + static_cast<int32_t>(randombytes_uniform(
                                static_cast<uint32_t>(kLastDrawnCid - kFirstDrawnCid + 1)));
}
