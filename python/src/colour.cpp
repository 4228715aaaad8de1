#include "colour.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace tarnel::python {
namespace {

constexpr int kFastFlags = SWS_BILINEAR;
constexpr int kExactFlags = SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND | SWS_BITEXACT;
// libswscale's fast YUV to RGB converts rows in blocks of this many pixels.
// At a width that is not a multiple, it reads and writes past each row's
// end (past the whole picture on the last row) or leaves the last pixels
// unconverted when the row stride leaves no room, so it works on copies
// with rows padded to whole blocks.
constexpr int kFastBlock = 16;
constexpr size_t kPaddingSlack = 64;

struct ContextRelease {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

struct Planes {
    const uint8_t* data[3];
    int strides[3];
};

// The picture's planes copied into `buffer` with rows of `stride` (luma) pixels.
Planes paddedPlanes(const Planes& tight, int width, int height, int stride, std::vector<uint8_t>& buffer) {
    const int columns[3] = {width, width / 2, width / 2}, rows[3] = {height, height / 2, height / 2};
    const int strides[3] = {stride, stride / 2, stride / 2};
    buffer.assign(size_t(stride) * height + 2 * size_t(stride / 2) * (height / 2) + kPaddingSlack, 0);
    Planes padded{};
    uint8_t* plane = buffer.data();
    for (int p = 0; p < 3; ++p) {
        for (int row = 0; row < rows[p]; ++row)
            std::memcpy(plane + size_t(row) * strides[p], tight.data[p] + size_t(row) * tight.strides[p], size_t(columns[p]));
        padded.data[p] = plane;
        padded.strides[p] = strides[p];
        plane += size_t(strides[p]) * rows[p];
    }
    return padded;
}

}  // namespace

void convertI420ToRgb24(const uint8_t* i420, int width, int height, uint8_t* rgb, bool exact) {
    // Each thread keeps the context of its last conversion: setting one up
    // costs about as much as a fast conversion of a small picture.
    thread_local std::unique_ptr<SwsContext, ContextRelease> cached;
    cached.reset(sws_getCachedContext(cached.release(), width, height, AV_PIX_FMT_YUV420P, width, height,
                                      AV_PIX_FMT_RGB24, exact ? kExactFlags : kFastFlags, nullptr, nullptr, nullptr));
    if (!cached) throw std::runtime_error("libswscale cannot convert I420 to RGB at this size");
    const size_t luma = size_t(width) * height;
    Planes planes{{i420, i420 + luma, i420 + luma + luma / 4}, {width, width / 2, width / 2}};
    uint8_t* target = rgb;
    int targetStride = width * 3;

    thread_local std::vector<uint8_t> paddedInput, paddedOutput;
    const bool padded = !exact && width % kFastBlock != 0;
    if (padded) {
        const int stride = (width + kFastBlock - 1) / kFastBlock * kFastBlock;
        planes = paddedPlanes(planes, width, height, stride, paddedInput);
        paddedOutput.resize(size_t(stride) * 3 * height + kPaddingSlack);
        target = paddedOutput.data();
        targetStride = stride * 3;
    }
    uint8_t* const targets[1] = {target};
    const int targetStrides[1] = {targetStride};
    sws_scale(cached.get(), planes.data, planes.strides, 0, height, targets, targetStrides);
    if (padded)
        for (int row = 0; row < height; ++row)
            std::memcpy(rgb + size_t(row) * width * 3, target + size_t(row) * targetStride, size_t(width) * 3);
}

}  // namespace tarnel::python
