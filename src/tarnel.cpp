// The exported functions and the table of decoder instances.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

#include "media_decoder.h"
#include "platform/heap.h"
#include "tarnel/tarnel.h"
#include "traced_alloc.h"

namespace {

// The records' layouts are part of the interface: 32-bit hosts rely on the
// original offsets, and 64-bit builds keep the record 832 bytes.
constexpr bool kPointers4 = sizeof(void*) == 4;
static_assert(sizeof(DecodeOutput) == kDecodeOutputBytes, "DecodeOutput is 832 bytes");
static_assert(offsetof(DecodeOutput, picture) == 0, "picture offset");
static_assert(offsetof(DecodeOutput, pictureSize) == (kPointers4 ? 4 : 8), "pictureSize offset");
static_assert(offsetof(DecodeOutput, width) == (kPointers4 ? 8 : 12), "width offset");
static_assert(offsetof(DecodeOutput, height) == (kPointers4 ? 12 : 16), "height offset");
static_assert(offsetof(DecodeOutput, reserved0) == (kPointers4 ? 16 : 20), "reserved0 offset");
static_assert(offsetof(DecodeOutput, pcm) == (kPointers4 ? 20 : 24), "pcm offset");
static_assert(offsetof(DecodeOutput, pcmBytes) == (kPointers4 ? 24 : 32), "pcmBytes offset");
static_assert(offsetof(DecodeOutput, tag) == (kPointers4 ? 28 : 36), "tag offset");
static_assert(offsetof(DecodeOutput, videoRead) == (kPointers4 ? 32 : 40), "videoRead offset");
static_assert(offsetof(DecodeOutput, reserved) == (kPointers4 ? 36 : 44), "reserved offset");
static_assert(sizeof(MediaPacketHeader) == kPacketHeaderBytes, "header is 32 bytes");
static_assert(offsetof(MediaPacketHeader, tag) == 16 && offsetof(MediaPacketHeader, videoLength) == 20 &&
                  offsetof(MediaPacketHeader, trailingChunks) == 24 &&
                  offsetof(MediaPacketHeader, leadingChunks) == 25 &&
                  offsetof(MediaPacketHeader, chunkSize) == 26 && offsetof(MediaPacketHeader, audioCodec) == 28,
              "header field offsets");

// Create, Release and Cleanup change the table under tableMutex; Decode and
// ClearBuf only load a slot, so they never wait for one another or for a
// Create on another thread. A slot is filled only once its instance is
// fully set up, and emptied before the instance is destroyed.
static_assert(std::atomic<CMediaDecoder*>::is_always_lock_free, "slot lookups take no lock");
std::atomic<bool> libraryInitialised{false};
std::atomic<CMediaDecoder*> decoderSlots[kMaxDecoders] = {};
std::mutex tableMutex;

CMediaDecoder* instanceFor(int32_t handle) {
    if (handle < 0 || handle >= kMaxDecoders) return nullptr;
    return decoderSlots[handle].load(std::memory_order_acquire);
}

// Instances live on the heap directly, not through operator new: its
// nothrow form reports a failure by throwing and catching std::bad_alloc
// inside the C++ runtime, whose exception state is thread-local storage,
// which glibc may have to allocate then and cannot report failing to.
CMediaDecoder* newInstance() {
    static_assert(alignof(CMediaDecoder) <= 8, "every heap aligns its blocks to 8 bytes");
    void* memory = heapAllocate(sizeof(CMediaDecoder));
    if (memory == nullptr) return nullptr;
    CMediaDecoder* instance = new (memory) CMediaDecoder();
    traceNew(instance, static_cast<int32_t>(sizeof *instance), __FILE__, __LINE__);
    return instance;
}

void destroyInstance(CMediaDecoder* instance) {
    traceDelete(instance, __FILE__, __LINE__);
    instance->~CMediaDecoder();
    heapRelease(instance);
}

// Empties the slot and destroys its instance, if any; tableMutex is held.
void releaseSlot(int32_t handle) {
    CMediaDecoder* instance = decoderSlots[handle].exchange(nullptr, std::memory_order_acq_rel);
    if (instance != nullptr) destroyInstance(instance);
}

}  // namespace

int32_t TARNEL_CALL Initial(void) {
    libraryInitialised.store(true, std::memory_order_release);
    return kTarnelOk;
}

int32_t TARNEL_CALL Create(int32_t* handle, const int32_t* size) {
    if (!libraryInitialised.load(std::memory_order_acquire)) return kTarnelNotInitialised;
    if (handle == nullptr || size == nullptr) return kTarnelError;
    if (!CMediaDecoder::PictureSizeSupported(size[0], size[1])) return kTarnelError;

    const std::lock_guard<std::mutex> lock(tableMutex);
    int32_t slot = 0;
    while (slot < kMaxDecoders && decoderSlots[slot].load(std::memory_order_relaxed) != nullptr) ++slot;
    if (slot == kMaxDecoders) return kTarnelError;

    CMediaDecoder* instance = newInstance();
    if (instance == nullptr) return kTarnelError;
    if (instance->Init() != 0) {
        destroyInstance(instance);
        return kTarnelError;
    }
    instance->SetPictureSize(size[0], size[1]);
    decoderSlots[slot].store(instance, std::memory_order_release);
    *handle = slot;
    return kTarnelOk;
}

int32_t TARNEL_CALL Decode(int32_t handle, const uint8_t* packet, int32_t length, DecodeOutput* out) {
    CMediaDecoder* instance = instanceFor(handle);
    if (instance == nullptr || out == nullptr) return kTarnelError;
    instance->DecodePacket(packet, length, out);
    return kTarnelOk;
}

int32_t TARNEL_CALL ClearBuf(int32_t handle) {
    CMediaDecoder* instance = instanceFor(handle);
    if (instance == nullptr) return kTarnelError;
    instance->ClearBuffer();
    return kTarnelOk;
}

void TARNEL_CALL Release(int32_t handle) {
    if (handle < 0 || handle >= kMaxDecoders) return;
    const std::lock_guard<std::mutex> lock(tableMutex);
    releaseSlot(handle);
}

void TARNEL_CALL Cleanup(void) {
    const std::lock_guard<std::mutex> lock(tableMutex);
    for (int32_t handle = 0; handle < kMaxDecoders; ++handle) releaseSlot(handle);
}

CTarnel& CTarnel::operator=(const CTarnel&) { return *this; }
