// One library decoder instance, shared by everything in Python that uses
// it: the Decoder or stream that decodes with it and every zero-copy array
// that points into its buffers, so its memory outlives them all.
#pragma once

#include <tarnel/tarnel.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tarnel::python {

class LibraryInstance {
public:
    // Throws std::invalid_argument for a size the library refuses and
    // std::runtime_error when every instance slot is taken.
    LibraryInstance(int width, int height);
    ~LibraryInstance();
    LibraryInstance(const LibraryInstance&) = delete;
    LibraryInstance& operator=(const LibraryInstance&) = delete;

    // Calls on one instance must not overlap: hold lock() around decode.
    DecodeOutput decode(const uint8_t* packet, size_t size);
    std::mutex& lock() { return lock_; }

    int width() const { return width_; }
    int height() const { return height_; }
    size_t pictureBytes() const { return size_t(width_) * height_ * 3 / 2; }
    // Decodes so far: a view is current while this has not moved on.
    uint64_t generation() const { return generation_; }

private:
    int32_t handle_ = -1;
    int width_;
    int height_;
    std::atomic<uint64_t> generation_{0};
    std::mutex lock_;
};

}  // namespace tarnel::python
