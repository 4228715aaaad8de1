// The VOL scanner against xvidcore itself. The instance hands xvidcore only
// what its VOL checks admit; here the admitted part of every payload goes
// to a real xvidcore decoder, and every picture size xvidcore then reports
// must be one the scanner read from that part, in the same order, and must
// fit the instance. A size the scanner misreads would let a hostile VOL
// past the memory bound.
#include <xvid.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "platform/xvid_api.h"
#include "video/vol_scanner.h"

namespace {

// Bound for the admitted sizes: the largest instance's picture.
constexpr int32_t kMaxWidth = 1280;
constexpr int32_t kMaxHeight = 720;
constexpr size_t kPaddingBytes = 64;

struct Size {
    int32_t width, height;
    bool operator==(const Size& other) const { return width == other.width && height == other.height; }
};

// Every VOL from start on, as the scanner reads it; each must fit.
void claimedSizes(const uint8_t* payload, size_t size, size_t start, const VolAdmission& admission,
                  std::vector<Size>* claimed) {
    claimed->clear();
    VolHeaderInfo vol;
    for (size_t from = start; volFindNext(payload, size, from, &vol); from = vol.offset + 4) {
        FUZZ_CHECK(vol.offset >= from && vol.offset + 4 <= size);
        FUZZ_CHECK(payload[vol.offset] == 0 && payload[vol.offset + 1] == 0 && payload[vol.offset + 2] == 1);
        FUZZ_CHECK(payload[vol.offset + 3] >= kVolStartCodeFirst && payload[vol.offset + 3] <= kVolStartCodeLast);
        FUZZ_CHECK(admission.fits(vol));
        claimed->push_back({vol.width, vol.height});
    }
}

}  // namespace

// The input is a run of payloads, each led by a 2-byte length, all for one
// decoder, so a fitting VOL can be followed by a refused one and back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const XvidApi* xvid = xvidApi();
    FUZZ_CHECK(xvid != nullptr);
    xvid_dec_create_t create{};
    create.version = kXvidApiVersion;
    FUZZ_CHECK(xvid->decore(nullptr, XVID_DEC_CREATE, &create, nullptr) >= 0);

    VolAdmission admission(kMaxWidth, kMaxHeight);
    std::vector<uint8_t> payload;
    std::vector<Size> claimed;
    while (size >= 2) {
        size_t length = static_cast<size_t>(data[0] << 8 | data[1]);
        data += 2;
        size -= 2;
        if (length > size) length = size;
        payload.assign(data, data + length);
        payload.resize(length + kPaddingBytes, 0);  // as the instance pads it
        data += length;
        size -= length;

        size_t start = 0;
        if (!admission.admit(payload.data(), length, &start)) continue;
        claimedSizes(payload.data(), length, start, admission, &claimed);
        size_t next = 0;  // the next claim xvidcore may report
        size_t position = start;
        while (position < length) {
            xvid_dec_frame_t frame{};
            frame.version = kXvidApiVersion;
            frame.bitstream = payload.data() + position;
            frame.length = static_cast<int>(length - position);
            frame.output.csp = XVID_CSP_NULL;
            xvid_dec_stats_t stats{};
            stats.version = kXvidApiVersion;
            const int consumed = xvid->decore(create.handle, XVID_DEC_DECODE, &frame, &stats);
            FUZZ_CHECK(consumed != XVID_ERR_MEMORY);
            if (stats.type == XVID_TYPE_VOL) {
                const Size reported{stats.data.vol.width, stats.data.vol.height};
                while (next < claimed.size() && !(claimed[next] == reported)) ++next;
                if (next == claimed.size()) {
                    std::fprintf(stderr, "xvidcore reported %dx%d, which the scanner did not read\n",
                                 reported.width, reported.height);
                    std::abort();
                }
                ++next;
            }
            if (consumed <= 0) break;
            position += static_cast<size_t>(consumed);
        }
    }
    xvid->decore(create.handle, XVID_DEC_DESTROY, nullptr, nullptr);
    return 0;
}
