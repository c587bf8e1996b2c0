#include "media/yuy2_converter.h"

#include <cstddef>

namespace {

uint8_t ClampTruncated(double value) {
    // Toward zero first, then into 0..255: 254.9999 stays 254.
    const int whole = static_cast<int>(value);
    return static_cast<uint8_t>(whole < 0 ? 0 : (whole > 255 ? 255 : whole));
}

// The products of the factors with every byte value, computed once. Each sum below adds the
// same doubles in the same order as the formulas, so the results are bit for bit theirs.
struct Bt601Tables {
    double luma[256] = {};
    double redV[256] = {};
    double greenV[256] = {};
    double greenU[256] = {};
    double blueU[256] = {};
    constexpr Bt601Tables() {
        for (int i = 0; i < 256; ++i) {
            luma[i] = 1.164383 * (i - 16);
            redV[i] = 1.596027 * (i - 128);
            greenV[i] = 0.812968 * (i - 128);
            greenU[i] = 0.391762 * (i - 128);
            blueU[i] = 2.017232 * (i - 128);
        }
    }
};

constexpr Bt601Tables bt601;

void WriteBgr(uint8_t* pixel, int luma, int u, int v) {
    const double y = bt601.luma[luma];
    pixel[0] = ClampTruncated(y + bt601.blueU[u]);
    pixel[1] = ClampTruncated(y - bt601.greenV[v] - bt601.greenU[u]);
    pixel[2] = ClampTruncated(y + bt601.redV[v]);
}

}  // namespace

void Yuy2ToBgr(uint8_t* destination, const uint8_t* source, int width, int height) {
    if (destination == nullptr || source == nullptr || width <= 0 || height <= 0 ||
        width % 2 != 0) {
        return;
    }
    const size_t pairs = static_cast<size_t>(width / 2) * static_cast<size_t>(height);
    for (size_t i = 0; i < pairs; ++i) {
        const uint8_t* pair = source + i * 4;
        uint8_t* out = destination + i * 6;
        WriteBgr(out, pair[0], pair[1], pair[3]);
        WriteBgr(out + 3, pair[2], pair[1], pair[3]);
    }
}
