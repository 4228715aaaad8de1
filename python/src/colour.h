// Colour conversion through libswscale.
#pragma once

#include <cstdint>

namespace tarnel::python {

// I420 (BT.601, limited range; even width and height) to packed 8-bit RGB.
// By default libswscale's fast conversion (its SIMD YUV to RGB, chroma
// shared by 2x2 pixels); `exact` asks for its bit-exact one with accurate
// rounding and chroma interpolated to every pixel, several times slower.
// Throws std::runtime_error when libswscale cannot set up the conversion.
void convertI420ToRgb24(const uint8_t* i420, int width, int height, uint8_t* rgb, bool exact);

}  // namespace tarnel::python
