/*
 * Decodes the video fixtures with bare xvidcore as a yardstick for the other video rows. Creating
 * a peer initialises the library, opens a decoder and pads a copy of each payload; decodeAll then
 * feeds those copies in order and overwrites one picture buffer. The row closures share ownership
 * of the peer, and its destructor closes the decoder.
 */
#include "xvid_peer.h"

#include <xvid.h>

namespace {

constexpr int kXvidVersion = XVID_MAKE_VERSION(1, 1, 2);
// Room behind each payload for xvidcore's word-wise bit reader, as Tarnel keeps.
// The padded copies are made before timing: the peer copies nothing.
constexpr size_t kBitstreamPadding = 64;

void registerVideoPeer(const std::string& group, const VideoInput& input) {
    registerRow(group, "xvidcore", {static_cast<int64_t>(input.payloads.size()), input.bytes()},
                [&input](std::string* failure) -> Pass {
                    std::shared_ptr<XvidPeer> peer = XvidPeer::create(input, failure);
                    if (!peer) return {};
                    return [peer] { peer->decodeAll(); };
                });
}

const bool registered = [] {
    registerVideoPeer("video_352x288", videoCifInput());
    registerVideoPeer("video_1280x720", video720pInput());
    return true;
}();

}  // namespace

// The global initialisation must come first, since it sets up the tables and CPU-specific
// functions that decoders use.
std::unique_ptr<XvidPeer> XvidPeer::create(const VideoInput& input, std::string* failure) {
    xvid_gbl_init_t init{};
    init.version = kXvidVersion;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    xvid_dec_create_t decoderCreate{};
    decoderCreate.version = kXvidVersion;
    if (xvid_decore(nullptr, XVID_DEC_CREATE, &decoderCreate, nullptr) < 0) {
        *failure = "xvid_decore refused to create a decoder";
        return nullptr;
    }
    return std::unique_ptr<XvidPeer>(new XvidPeer(input, decoderCreate.handle));
}

// I420 takes a full luma plane and two quarter-size chroma planes, hence 3 / 2: 352 x 288 gives
// 152064 bytes.
XvidPeer::XvidPeer(const VideoInput& input, void* handle)
    : input_(input),
      handle_(handle),
      picture_(static_cast<size_t>(input.width) * input.height * 3 / 2) {
    for (const Bytes& payload : input.payloads) {
        paddedPayloads_.push_back(payload);
        paddedPayloads_.back().resize(payload.size() + kBitstreamPadding, 0);
    }
}

XvidPeer::~XvidPeer() { xvid_decore(handle_, XVID_DEC_DESTROY, nullptr, nullptr); }

void XvidPeer::decodeAll() {
    for (Bytes& padded : paddedPayloads_) {
        uint8_t* position = padded.data();
        // The padding may be read but is not part of the stream, so it is left out of the length.
        int remaining = static_cast<int>(padded.size() - kBitstreamPadding);
        do {
            xvid_dec_frame_t frame{};
            frame.version = kXvidVersion;
            frame.bitstream = position;
            frame.length = remaining;
            frame.output.csp = XVID_CSP_I420;
            frame.output.plane[0] = picture_.data();
            frame.output.stride[0] = input_.width;
            xvid_dec_stats_t stats{};
            stats.version = kXvidVersion;
            const int consumed = xvid_decore(handle_, XVID_DEC_DECODE, &frame, &stats);
            // A positive type means a picture was decoded. Headers alone report a value of zero or
            // less, so the loop goes on behind them to reach the picture in the same payload.
            if (consumed <= 0 || stats.type > 0) break;
            position += consumed;
            remaining -= consumed;
        } while (remaining > 3);
    }
}
