/*
 * Wraps one library decoder handle: the constructor checks the size and creates the handle,
 * decode() feeds it packets, and the destructor releases it. Each successful decode advances a
 * counter, by which holders of views into the library's buffers can tell that they are stale.
 */
#include "library_instance.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarnel::python {

LibraryInstance::LibraryInstance(int width, int height) : width_(width), height_(height) {
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width <= 0 || height <= 0 || width % 2 || height % 2)
        throw std::invalid_argument("picture size " + size + " is not even and positive");
    // The limit is on total bytes, 1382400 for 1280x720, not on each side.
    if (int64_t(width) * height * 3 / 2 > kPictureBytes)
        throw std::invalid_argument("picture size " + size + " is larger than the library's 1280x720");
    Initial();
    const int32_t dimensions[2] = {width, height};
    if (Create(&handle_, dimensions) != kTarnelOk)
        throw std::runtime_error("the library could not create a decoder for " + size + ": all " +
                                 std::to_string(kMaxDecoders) + " instances are in use, or memory ran out");
}

LibraryInstance::~LibraryInstance() { Release(handle_); }

DecodeOutput LibraryInstance::decode(const uint8_t* packet, size_t size) {
    DecodeOutput output;
    // Longer input cannot matter: the library rejects any declared length past kMaxPacketLength.
    int32_t length = int32_t(std::min<size_t>(size, std::numeric_limits<int32_t>::max()));
    if (Decode(handle_, packet, length, &output) != kTarnelOk)
        throw std::runtime_error("the library refused the decoder handle");
    // Reached only when the library accepted the handle, so a failed call leaves the generation as
    // it was.
    ++generation_;
    return output;
}

}  // namespace tarnel::python
