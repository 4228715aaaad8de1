// Pictures as the PNG commands draw them.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnel {

// I420 of even width and height (as the picture size rule takes them) to
// packed 8-bit RGB, BT.601 limited range.
std::vector<uint8_t> i420ToRgb(const uint8_t* i420, int width, int height);

// A side of `side` pixels shrunk by `factor`: at least one pixel, so a
// picture two pixels high still shows.
int shrunkSide(int side, int factor);

// Box-filter shrink of packed RGB by an integer factor, to
// shrunkSide(width) x shrunkSide(height); a box is cut at the picture's edge.
std::vector<uint8_t> shrinkRgb(const std::vector<uint8_t>& rgb, int width, int height, int factor);

}  // namespace tarnel
