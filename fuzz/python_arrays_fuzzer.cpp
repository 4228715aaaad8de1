// The Python module's array shaping over a decoded stream: the input, as a
// packet stream file, decoded as tarnel.open() decodes it (FileDecoding),
// each step shaped into arrays by the code the binding uses. The picture
// array a step gets, viewed or copied, holds exactly the bytes the layout
// copies and no more than the library's picture holds; every new picture of
// a size the RGB conversion takes converts. A picture size the picture size
// rule refuses ends the stream with StreamError, as in Python.
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "colour.h"
#include "fuzz_check.h"
#include "fuzz_files.h"
#include "picture_arrays.h"
#include "stream/stream_error.h"
#include "stream_decoding.h"

namespace {

void shapeStep(const tarnel::DecodedStep& step, tarnel::PictureSize size) {
    using namespace tarnel::python;
    const ArrayLayout layout = arrayLayout(step.output, size);
    const size_t elements =
        std::accumulate(layout.pictureShape.begin(), layout.pictureShape.end(), size_t(1), std::multiplies<size_t>());
    if (step.output.picture) {
        FUZZ_CHECK(layout.pictureShape.size() == 2 && elements == layout.pictureBytes);
        FUZZ_CHECK(elements <= size_t(step.output.pictureSize));
    } else {
        FUZZ_CHECK(layout.pictureShape.empty() && layout.pictureBytes == 0);
    }
    FUZZ_CHECK(layout.samples * 2 == size_t(step.output.pcmBytes));
    // Arrays of exactly the layout's size, as numpy allocates them.
    std::vector<uint8_t> picture(step.output.picture ? elements : 0);
    std::vector<int16_t> pcm(layout.samples);
    copyArrays(step.output, layout, picture.data(), pcm.data());
    if (!step.newPicture) return;
    if (auto rgbSize = i420ArraySize(layout.pictureShape[0], layout.pictureShape[1])) {
        std::vector<uint8_t> rgb(size_t(rgbSize->width) * rgbSize->height * 3);
        // Both conversions to_ndarray("rgb24") offers, by turns.
        convertI420ToRgb24(picture.data(), rgbSize->width, rgbSize->height, rgb.data(), step.index % 2 == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::MemoryFile input(data, size);
    try {
        auto source = std::make_unique<tarnel::python::PacketSource>(input.path(), "clip.tpk", false);
        tarnel::python::FileDecoding decoding(std::move(source), std::nullopt, {}, 1);
        tarnel::DecodedStep step;
        while (decoding.next(step)) shapeStep(step, decoding.size());
    } catch (const tarnel::StreamError&) {
        // What Python raises as tarnel.StreamError: no packets, a size the library cannot take.
    }
    return 0;
}
