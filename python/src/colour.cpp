/*
 * Converts one tightly packed I420 picture to packed RGB of the same size by building a libswscale
 * context, running it once over all rows and freeing it on the way out.
 */
#include "colour.h"

#include <memory>
#include <stdexcept>

extern "C" {
#include <libswscale/swscale.h>
}

namespace tarnel::python {

void convertI420ToRgb24(const uint8_t* i420, int width, int height, uint8_t* rgb) {
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> context(
        sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_RGB24,
                       SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr),
        &sws_freeContext);
    if (!context) throw std::runtime_error("libswscale cannot convert I420 to RGB at this size");
    // The planes lie back to back: for 640x480, U starts at byte 307200 and V at 384000.
    const uint8_t* planes[3] = {i420, i420 + size_t(width) * height, i420 + size_t(width) * height * 5 / 4};
    const int strides[3] = {width, width / 2, width / 2};
    uint8_t* const targets[1] = {rgb};
    const int targetStrides[1] = {width * 3};
    sws_scale(context.get(), planes, strides, 0, height, targets, targetStrides);
}

}  // namespace tarnel::python
