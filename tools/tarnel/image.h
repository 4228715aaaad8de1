// Pictures as the PNG commands draw them.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnel {

// I420 to packed 8-bit RGB, BT.601 limited range.
std::vector<uint8_t> i420ToRgb(const uint8_t* i420, int width, int height);

// Box-filter shrink of packed RGB by an integer factor.
std::vector<uint8_t> shrinkRgb(const std::vector<uint8_t>& rgb, int width, int height, int factor);

}  // namespace tarnel
