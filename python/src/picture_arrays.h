// The arrays the Python module makes of a decoded step: the picture as an
// (height * 3 / 2, width) I420 array and the PCM as int16 samples. Free of
// Python, so that a fuzzer builds the same shaping without it.
#pragma once

#include <tarnel/tarnel.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stream/picture_size.h"

namespace tarnel::python {

struct ArrayLayout {
    std::vector<ptrdiff_t> pictureShape;  // rows, columns; empty without a picture
    size_t pictureBytes = 0;              // of output.picture the array holds
    size_t samples = 0;                   // of output.pcm
};

// The arrays of `output`, decoded by an instance of `size`.
ArrayLayout arrayLayout(const DecodeOutput& output, PictureSize size);

// Copies the step's picture and PCM into arrays of the layout's shapes.
void copyArrays(const DecodeOutput& output, const ArrayLayout& layout, uint8_t* picture, int16_t* pcm);

// The picture size an (height * 3 / 2, width) I420 array of `rows` x
// `columns` holds, or nullopt when it is no such array.
std::optional<PictureSize> i420ArraySize(ptrdiff_t rows, ptrdiff_t columns);

}  // namespace tarnel::python
