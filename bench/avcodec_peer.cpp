// libavcodec's rows: the same chunks and payloads, one AVPacket each, decoded
// on one thread. Packets are reference-counted copies made before timing, so
// the decoder copies no input; frames are received and never read.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <memory>

#include "bench_inputs.h"
#include "rows.h"
#include "xvid_peer.h"

namespace {

// What one decoder row needs to open its codec. The name serves twice, as the libavcodec lookup
// key and as the decoder part of the row name.
struct CodecSetup {
    const char* name;
    int sampleRate;  // 0 for video
    int bitRate;     // what the decoder cannot learn from the stream
    int codeBits;    // bits per coded sample, for ADPCM
};

// Owns one opened decoder, one reusable frame and the packets to feed it. open() does all the
// allocation and copying before timing, so decodeAll() can be called repeatedly with nothing but
// decoding inside.
class AvcodecPeer {
public:
    static std::unique_ptr<AvcodecPeer> open(const CodecSetup& setup, const std::vector<Bytes>& pieces,
                                             std::string* failure) {
        const AVCodec* codec = avcodec_find_decoder_by_name(setup.name);
        if (codec == nullptr) {
            *failure = std::string("libavcodec has no decoder ") + setup.name;
            return nullptr;
        }
        // Owned from here on, so each early return below runs the destructor and frees whatever
        // has been allocated so far.
        std::unique_ptr<AvcodecPeer> peer(new AvcodecPeer);
        peer->context_ = avcodec_alloc_context3(codec);
        peer->frame_ = av_frame_alloc();
        if (peer->context_ == nullptr || peer->frame_ == nullptr) {
            *failure = "out of memory";
            return nullptr;
        }
        peer->context_->thread_count = 1;
        // These bare audio chunks carry no container to state rate, channels or code width, so
        // they are set by hand as mono. They must be in place before avcodec_open2, which reads
        // them while the decoder initialises.
        if (setup.sampleRate != 0) {
            peer->context_->sample_rate = setup.sampleRate;
            av_channel_layout_default(&peer->context_->ch_layout, 1);
            peer->context_->bit_rate = setup.bitRate;
            peer->context_->bits_per_coded_sample = setup.codeBits;
        }
        if (avcodec_open2(peer->context_, codec, nullptr) < 0) {
            *failure = std::string("avcodec_open2 failed for ") + setup.name;
            return nullptr;
        }
        for (const Bytes& piece : pieces) {
            if (piece.empty()) continue;  // libavcodec takes an empty packet as the end of the stream
            AVPacket* packet = av_packet_alloc();
            if (packet == nullptr || av_new_packet(packet, static_cast<int>(piece.size())) < 0) {
                // packet is not in packets_ yet, so the destructor would not free it. The call
                // also accepts the null left by a failed av_packet_alloc.
                av_packet_free(&packet);
                *failure = "out of memory";
                return nullptr;
            }
            // av_new_packet has allocated zeroed padding behind the payload, which libavcodec's
            // bit readers may run into, so only the payload itself is copied.
            std::copy(piece.begin(), piece.end(), packet->data);
            peer->packets_.push_back(packet);
        }
        return peer;
    }

    // Also runs on a half-built peer: the libavcodec free functions ignore null pointers.
    ~AvcodecPeer() {
        for (AVPacket*& packet : packets_) av_packet_free(&packet);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }

    // Runs the whole stream once. No null packet is sent at the end, because that would put the
    // decoder into its drained state and make it refuse the next pass; its state simply carries on
    // from one pass to the next.
    void decodeAll() {
        for (const AVPacket* packet : packets_) {
            if (avcodec_send_packet(context_, packet) < 0) continue;
            // Takes frames until the decoder asks for more input, so the next send is not turned
            // away for pending output. Each receive drops the previous frame's reference, which is
            // why one frame is enough.
            while (avcodec_receive_frame(context_, frame_) == 0) {
            }
        }
    }

private:
    AvcodecPeer() = default;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<AVPacket*> packets_;
};

Pass peerPass(const CodecSetup& setup, const std::vector<Bytes>& pieces, std::string* failure) {
    // Shared rather than unique because std::function needs a copyable closure; the peer lives as
    // long as the last copy of the pass.
    std::shared_ptr<AvcodecPeer> peer = AvcodecPeer::open(setup, pieces, failure);
    if (!peer) return {};
    return [peer] { peer->decodeAll(); };
}

// The setup is copied into the closure, while input is held by reference and must outlive the row.
// itemsPerChunk fixes the unit: the mu-law row passes its samples per chunk, the Layer II rows
// pass 1 and so count frames.
void registerAudioPeer(const std::string& group, const CodecSetup& setup, const AudioInput& input,
                       int32_t itemsPerChunk) {
    registerRow(group, setup.name, {static_cast<int64_t>(input.chunks.size()) * itemsPerChunk, input.bytes()},
                [setup, &input](std::string* failure) { return peerPass(setup, input.chunks, failure); });
}

void registerVideoPeer(const std::string& group, const VideoInput& input) {
    const CodecSetup setup{"mpeg4", 0, 0, 0};
    registerRow(group, "mpeg4", {static_cast<int64_t>(input.payloads.size()), input.bytes()},
                [setup, &input](std::string* failure) { return peerPass(setup, input.payloads, failure); });
}

// For the first two setups the bit rate is the sample rate times the code width: 8000 x 8 = 64000
// here and 8000 x 4 = 32000 for kG726.
constexpr CodecSetup kMulaw{"pcm_mulaw", 8000, 64000, 8};
constexpr CodecSetup kG726{"g726le", 8000, 32000, 4};
constexpr CodecSetup kMp2Float{"mp2float", 16000, 16000, 0};
constexpr CodecSetup kMp2Fixed{"mp2", 16000, 16000, 0};

// Returns a reference to a constant with static storage, so the stream row's closure can keep it.
// A codec value not listed is treated as mu-law.
const CodecSetup& audioSetup(uint8_t audioCodec) {
    switch (audioCodec) {
        case kAudioCodecG721: return kG726;
        case kAudioCodecLayer2: return kMp2Float;
        default: return kMulaw;
    }
}

// A whole packet stream the way a host without Tarnel would decode it:
// bare xvidcore on the payloads and libavcodec on the audio chunks.
void registerStreamPeer(const std::string& name) {
    const PacketStreamInput& input = sampleStreamInput(name);
    const CodecSetup& setup = audioSetup(input.audioCodec);
    registerRow("stream_" + name, std::string("xvidcore+") + setup.name,
                {static_cast<int64_t>(input.packets.size()), input.bytes()},
                [&setup, &input](std::string* failure) -> Pass {
                    std::shared_ptr<XvidPeer> video = XvidPeer::create(input.video, failure);
                    // Opened even if the video peer failed; when both fail, *failure holds the
                    // audio reason.
                    std::shared_ptr<AvcodecPeer> audio = AvcodecPeer::open(setup, input.audio.chunks, failure);
                    if (!video || !audio) return {};
                    return [video, audio] {
                        video->decodeAll();
                        audio->decodeAll();
                    };
                });
}

// The initialiser registers the rows during static initialisation, before main starts the
// benchmark run. The inputs it asks for are loaded at that point too.
const bool registered = [] {
    av_log_set_level(AV_LOG_QUIET);
    registerAudioPeer("mulaw", kMulaw, mulawInput(), kMulawChunkMaxSamples);
    registerAudioPeer("g721", kG726, g721Input(), kG721ChunkSamples);
    registerAudioPeer("layer2", kMp2Float, layer2Input(), 1);
    registerAudioPeer("layer2", kMp2Fixed, layer2Input(), 1);
    registerVideoPeer("video_352x288", videoCifInput());
    registerVideoPeer("video_1280x720", video720pInput());
    for (const char* name : {"mulaw", "g721", "mp2"}) registerStreamPeer(name);
    return true;
}();

}  // namespace
