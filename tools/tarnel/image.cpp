/*
 * Turns I420 pictures into packed RGB and shrinks them by averaging boxes of pixels. Both
 * functions return a new buffer of three bytes per pixel without row padding, so the output of
 * i420ToRgb can go straight into shrinkRgb with the same width and height.
 */
#include "image.h"

#include <algorithm>

namespace tarnel {
namespace {

uint8_t clampByte(int value) { return uint8_t(std::clamp(value, 0, 255)); }

}  // namespace

std::vector<uint8_t> i420ToRgb(const uint8_t* i420, int width, int height) {
    const uint8_t* lumaPlane = i420;
    const uint8_t* uPlane = lumaPlane + size_t(width) * height;
    const uint8_t* vPlane = uPlane + size_t(width / 2) * (height / 2);
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // BT.601 in 16.16 fixed point: 1.164, 1.596, 0.813, 0.391, 2.018.
            int luma = (lumaPlane[size_t(y) * width + x] - 16) * 76284;
            // Each 2x2 block of pixels shares one chroma sample: at width 8, pixel x=5, y=3 reads
            // sample 1*4+2 = 6.
            size_t chroma = size_t(y / 2) * (width / 2) + x / 2;
            int u = uPlane[chroma] - 128, v = vPlane[chroma] - 128;
            uint8_t* pixel = &rgb[(size_t(y) * width + x) * 3];
            // Adding 32768, half of 65536, rounds to nearest before the shift. With neutral
            // chroma, luma 235 gives 255, and luma under 16 goes negative and is clamped to 0.
            pixel[0] = clampByte((luma + 104595 * v + 32768) >> 16);
            pixel[1] = clampByte((luma - 53281 * v - 25625 * u + 32768) >> 16);
            pixel[2] = clampByte((luma + 132252 * u + 32768) >> 16);
        }
    }
    return rgb;
}

int shrunkSide(int side, int factor) { return std::max(1, side / factor); }

std::vector<uint8_t> shrinkRgb(const std::vector<uint8_t>& rgb, int width, int height, int factor) {
    int smallWidth = shrunkSide(width, factor), smallHeight = shrunkSide(height, factor);
    std::vector<uint8_t> small(size_t(smallWidth) * smallHeight * 3);
    for (int y = 0; y < smallHeight; ++y) {
        // A box has fewer than factor rows only when the picture itself has: height 2 by factor 4
        // is one box of 2 rows.
        const int rows = std::min(factor, height - y * factor);
        for (int x = 0; x < smallWidth; ++x) {
            const int columns = std::min(factor, width - x * factor);
            for (int channel = 0; channel < 3; ++channel) {
                int sum = 0;
                for (int dy = 0; dy < rows; ++dy)
                    for (int dx = 0; dx < columns; ++dx)
                        sum += rgb[((size_t(y) * factor + dy) * width + x * factor + dx) * 3 + channel];
                small[(size_t(y) * smallWidth + x) * 3 + channel] = uint8_t(sum / (rows * columns));
            }
        }
    }
    return small;
}

}  // namespace tarnel
