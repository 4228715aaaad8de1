// Bare xvidcore: xvid_decore in a plain loop over the payloads, into an I420
// buffer of the layout Tarnel's picture buffer has. The floor of the video path.
#pragma once

#include <memory>

#include "bench_inputs.h"
#include "rows.h"

class XvidPeer {
public:
    // Null, with the reason in *failure, when xvidcore refuses a decoder.
    static std::unique_ptr<XvidPeer> create(const VideoInput& input, std::string* failure);
    ~XvidPeer();
    // Decodes every payload once, as Tarnel does: until a picture comes out,
    // no progress is made, or fewer than 4 bytes remain.
    void decodeAll();

private:
    XvidPeer(const VideoInput& input, void* handle);
    const VideoInput& input_;
    void* handle_;
    std::vector<uint8_t> picture_;
    std::vector<Bytes> paddedPayloads_;
};
