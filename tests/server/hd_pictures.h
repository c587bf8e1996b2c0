// Canned HD video as a camera's HD encoder makes it: constrained-baseline H.264 from libx264
// (zero latency, no B frames, a keyframe with SPS and PPS every `keyframeInterval` frames), of a
// synthetic scene that changes with every frame, for tests and benchmarks that play a camera.
#pragma once

#include <cstdint>
#include <vector>

struct HdAccessUnit {
    std::vector<uint8_t> bytes;  // one Annex-B access unit
    bool keyframe = false;
};

struct HdClip {
    int width = 0;
    int height = 0;
    std::vector<HdAccessUnit> units;  // the first one a keyframe
};

// frames pictures at width x height; frame n shows a bright bar at a place of its own and n in
// binary as a row of blocks along the top, so that a viewer can tell every frame from the last.
// Empty units when libx264 is missing.
HdClip MakeHdClip(int width, int height, int frames, int keyframeInterval, int bitRateKbps = 600);

// The three bytes after the NAL header of the first SPS in a unit (profile_idc, the constraint
// flags, level_idc), as a page writes them into its codec string; nothing when it has no SPS.
std::vector<uint8_t> SpsProfileBytes(const std::vector<uint8_t>& unit);
