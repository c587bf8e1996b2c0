// The one JPEG decoder of the tests: what a test needs to know about a JPEG file or the bytes
// of one, read back with libjpeg.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct JpegProbe {
    bool decoded = false;
    int width = 0;
    int height = 0;
    int components = 0;
    int frameMarker = 0;       // 0xC0 for baseline
    std::vector<uint8_t> rgb;  // decoded rows, red-green-blue, top row first

    // Mean of one channel (0 red, 1 green, 2 blue) over rows [firstRow, endRow).
    double MeanChannel(int channel, int firstRow, int endRow) const;
    double MeanChannel(int channel) const { return MeanChannel(channel, 0, height); }
    // Mean of one channel over [x0,x1) x [y0,y1).
    double Mean(int channel, int x0, int y0, int x1, int y1) const;
};

JpegProbe ProbeJpeg(const std::vector<uint8_t>& bytes);
JpegProbe ProbeJpegFile(const std::string& path);
