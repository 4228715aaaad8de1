/*
 * Works out the shape and byte counts of a decoded step's arrays, copies the data into them, and
 * recovers a picture size from an I420 array's shape.
 */
#include "picture_arrays.h"

#include <cstring>

namespace tarnel::python {

ArrayLayout arrayLayout(const DecodeOutput& output, PictureSize size) {
    ArrayLayout layout;
    if (output.picture) {
        layout.pictureShape = {ptrdiff_t(size.height) * 3 / 2, size.width};
        layout.pictureBytes = size.i420Bytes();
    }
    layout.samples = size_t(output.pcmBytes) / 2;
    return layout;
}

void copyArrays(const DecodeOutput& output, const ArrayLayout& layout, uint8_t* picture, int16_t* pcm) {
    if (layout.pictureBytes) std::memcpy(picture, output.picture, layout.pictureBytes);
    if (layout.samples) std::memcpy(pcm, output.pcm, layout.samples * 2);
}

// Undoes the shape arrayLayout gives: 720 rows x 640 columns is a 640x480 picture. Rows divisible
// by 3 always give an even height.
std::optional<PictureSize> i420ArraySize(ptrdiff_t rows, ptrdiff_t columns) {
    if (rows <= 0 || rows % 3 || columns <= 0 || columns % 2) return std::nullopt;
    return PictureSize{int(columns), int(rows / 3 * 2)};
}

}  // namespace tarnel::python
