// Colour conversion through libswscale.
#pragma once

#include <cstdint>

namespace tarnel::python {

// I420 (BT.601, limited range) to packed 8-bit RGB; throws std::runtime_error
// when libswscale cannot set up the conversion.
void convertI420ToRgb24(const uint8_t* i420, int width, int height, uint8_t* rgb);

}  // namespace tarnel::python
