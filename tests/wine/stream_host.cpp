// A host that loads the library by name and reaches it only through the
// exports it looks up, as the Windows hosts do. It runs the API checks and
// decodes every fixture stream, comparing each one's checksums with a
// reference file made on Linux x86-64.
//
// Usage: stream_host LIBRARY MODE [REFERENCE]
//   api                 the API checks
//   print               prints every stream's checksums (the reference file)
//   streams REFERENCE   every stream's checksums equal the reference
//   no-video REFERENCE  the same audio, and black pictures (run without xvidcore)
//   threads REFERENCE   one thread per stream, all at once, equal to the
//                       single-threaded run and to the reference
//   x87-24 REFERENCE    streams with the x87 unit set to 24-bit precision
//                       before Initial (x86 only)
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include <float.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fpu_control.h>
#endif

#include "support/packets.h"
#include "tarnel/tarnel.h"

namespace {

// The layout a 32-bit host compiles against.
static_assert(sizeof(DecodeOutput) == kDecodeOutputBytes, "DecodeOutput size");
// The first operand lets 64-bit builds pass, where wider pointers move the offsets.
static_assert(sizeof(void*) != 4 || (offsetof(DecodeOutput, pictureSize) == 4 && offsetof(DecodeOutput, width) == 8 &&
                                     offsetof(DecodeOutput, height) == 12 && offsetof(DecodeOutput, pcm) == 20 &&
                                     offsetof(DecodeOutput, pcmBytes) == 24 && offsetof(DecodeOutput, tag) == 28),
              "32-bit DecodeOutput offsets");

#ifdef _WIN32
// The decorated name states a thiscall member: this in ECX, the callee
// removes the argument.
#define HOST_THISCALL __attribute__((thiscall))
const char* const kAssignmentName = "??4CTarnel@@QAEAAV0@ABV0@@Z";
#else
#define HOST_THISCALL
// Here `this` travels as an ordinary first argument, so the function pointer needs no calling
// convention attribute.
const char* const kAssignmentName = "_ZN7CTarnelaSERKS_";
#endif

// The library's entry points, filled in by loadTarnel and usable only if it returned true. The
// library is not unloaded, so the pointers hold until the process ends.
struct Tarnel {
    int32_t (*initial)();
    int32_t (*create)(int32_t*, const int32_t*);
    int32_t (*decode)(int32_t, const uint8_t*, int32_t, DecodeOutput*);
    int32_t (*clearBuf)(int32_t);
    void (*release)(int32_t);
    void (*cleanup)();
    CTarnel* (HOST_THISCALL* assign)(CTarnel* self, const CTarnel* other);
};

#ifdef _WIN32
void* findExport(HMODULE module, const char* name) {
    return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}
#else
void* findExport(void* module, const char* name) { return dlsym(module, name); }
#endif

// Every export, or false with the missing one named.
bool loadTarnel(const char* path, Tarnel* tarnel) {
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path);
#else
    // RTLD_NOW resolves the library's undefined symbols here, so an unresolved function fails the
    // load and not a later decode.
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
    if (module == nullptr) {
        std::cerr << "cannot load " << path << "\n";
        return false;
    }
    bool complete = true;
    // The cast takes its type from the field being filled, so the declarations in Tarnel must
    // match the exported signatures; nothing here can check that. The search goes on after a
    // failure, so one run names all the absent exports.
    auto find = [&](auto& entry, const char* name) {
        void* address = findExport(module, name);
        if (address == nullptr) {
            std::cerr << path << " does not export " << name << "\n";
            complete = false;
        }
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(address);
    };
    find(tarnel->initial, "Initial");
    find(tarnel->create, "Create");
    find(tarnel->decode, "Decode");
    find(tarnel->clearBuf, "ClearBuf");
    find(tarnel->release, "Release");
    find(tarnel->cleanup, "Cleanup");
    find(tarnel->assign, kAssignmentName);
    return complete;
}

// Counts failures without stopping, so one run reports as many as it can. The counter has no lock:
// expect is called from the main thread, after decodeAll has joined its workers.
class Checks {
public:
    void expect(bool holds, const std::string& what) {
        if (!holds) {
            std::cerr << "FAILED: " << what << "\n";
            ++failures_;
        }
    }
    // Also prints the summary, so it is called once, when the last check is done.
    int exitStatus() const {
        std::cerr << (failures_ == 0 ? "all checks passed\n" : std::to_string(failures_) + " checks failed\n");
        return failures_ == 0 ? 0 : 1;
    }

private:
    int failures_ = 0;
};

int32_t createInstance(const Tarnel& tarnel, int32_t width, int32_t height, int32_t* handle) {
    const int32_t size[2] = {width, height};
    return tarnel.create(handle, size);
}

bool allZero(const DecodeOutput& out) {
    // Looks at the raw bytes, so reserved fields and any padding must be zero too.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&out);
    for (size_t i = 0; i < sizeof out; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Must be the process's first use of the library.
int runApiChecks(const Tarnel& tarnel) {
    Checks checks;
    // 77 is outside the range of handles, so finding it intact shows that the refused Create wrote
    // nothing.
    int32_t handle = 77;
    checks.expect(createInstance(tarnel, 352, 288, &handle) == kTarnelNotInitialised && handle == 77,
                  "Create before Initial returns -2 and writes no handle");
    checks.expect(tarnel.initial() == 0 && tarnel.initial() == 0, "Initial returns 0, twice");

    bool handedOutInOrder = true;
    // &= does not short-circuit, so all 32 Creates run even after a mismatch. The next check needs
    // every slot taken.
    for (int32_t expected = 0; expected < kMaxDecoders; ++expected)
        handedOutInOrder &= createInstance(tarnel, 352, 288, &handle) == 0 && handle == expected;
    checks.expect(handedOutInOrder, "32 instances get handles 0..31");
    checks.expect(createInstance(tarnel, 352, 288, &handle) == kTarnelError, "a 33rd instance is refused");
    // With the table full, slot 5 is the only free one, so the next Create has to return it.
    tarnel.release(5);
    checks.expect(createInstance(tarnel, 352, 288, &handle) == 0 && handle == 5, "a released slot is handed out again");

    // Gives the loop below a handle that is in range but has no instance. The other two bad
    // handles lie just outside either end of the range.
    tarnel.release(7);
    DecodeOutput untouched;
    // A nonzero fill makes a stray write show up in the memcmp, even a write of zeros.
    std::memset(&untouched, 0xA5, sizeof untouched);
    const Bytes packet = buildPacket(PacketPlan{});
    for (int32_t bad : {int32_t{-1}, int32_t{kMaxDecoders}, int32_t{7}}) {
        DecodeOutput out = untouched;
        checks.expect(tarnel.decode(bad, packet.data(), static_cast<int32_t>(packet.size()), &out) == kTarnelError &&
                          std::memcmp(&out, &untouched, sizeof out) == 0,
                      "Decode with bad handle " + std::to_string(bad) + " returns -1 and leaves the record");
        checks.expect(tarnel.clearBuf(bad) == kTarnelError, "ClearBuf with bad handle " + std::to_string(bad));
        // Release returns nothing, so all this tests is that the call comes back.
        tarnel.release(bad);
    }
    // Called with instances still live: handle 0 was taken until now, so getting it again shows
    // that Cleanup freed it. The checks below go on using that new instance.
    tarnel.cleanup();
    checks.expect(createInstance(tarnel, 352, 288, &handle) == 0 && handle == 0, "after Cleanup handle 0 is free");

    // Two mu-law chunks around an empty payload: their PCM and the black picture.
    PacketPlan plan;
    plan.tag = 0x12345678;
    // The eight mu-law bytes decode to eight 16-bit samples, hence pcmBytes 16 below. The leading
    // 0x80 bytes give 32124 and the trailing 0x00 bytes -32124, so the first and last samples also
    // prove the order of the chunks.
    plan.chunkSize = 4;
    plan.leading = {Bytes{0x80, 0x80, 0x80, 0x80}};
    plan.trailing = {Bytes{0x00, 0x00, 0x00, 0x00}};
    const Bytes audio = buildPacket(plan);
    DecodeOutput out;
    checks.expect(tarnel.decode(handle, audio.data(), static_cast<int32_t>(audio.size()), &out) == 0,
                  "Decode of a good packet returns 0");
    // The picture is I420: a full luma plane and two quarter-size chroma planes, 101376 + 2 *
    // 25344 = 152064 bytes.
    checks.expect(out.picture != nullptr && out.width == 352 && out.height == 288 && out.pictureSize == 352 * 288 * 3 / 2 &&
                      out.tag == plan.tag && out.pcmBytes == 16 && out.reserved0 == 0,
                  "the output record's fields");
    checks.expect(out.pcm != nullptr && out.pcm[0] == 32124 && out.pcm[7] == -32124, "mu-law samples");
    // The second index is the first chroma byte, just past the luma plane. Luma 16 with chroma 128
    // is black in limited-range video.
    checks.expect(out.picture != nullptr && out.picture[0] == 16 && out.picture[352 * 288] == 128, "a black picture");
    checks.expect(tarnel.clearBuf(handle) == 0, "ClearBuf on a live instance");

    Bytes tooLong = audio;
    // Bytes 4 to 7 hold the packet's declared length. Unlike a bad handle, a bad packet returns 0
    // and clears the record; `out` still holds the good packet's values, so zeros can only come
    // from this call.
    putLe32(tooLong, 4, static_cast<uint32_t>(audio.size() + 1));
    checks.expect(tarnel.decode(handle, tooLong.data(), static_cast<int32_t>(tooLong.size()), &out) == 0 && allZero(out),
                  "a packet declaring more bytes than given gives an all-zero record");

    // Calls the member function through a plain pointer, which also exercises the calling
    // convention declared for it.
    CTarnel target, source;
    checks.expect(tarnel.assign(&target, &source) == &target, "CTarnel's assignment returns the assigned-to object");
    tarnel.cleanup();
    // The second call finds nothing left to free and must still return.
    tarnel.cleanup();
    return checks.exitStatus();
}

// One fixture stream: a video fixture, one coded picture per packet, with
// an audio fixture's chunks spread over the packets around the payload.
struct FixtureStream {
    const char* video;
    int32_t width, height;
    const char* audio;
    uint8_t codec;
    // Counts the coded audio alone; packStream adds the prefix length where there is one.
    uint16_t audioChunkBytes;
    bool prefixed;

    // This is the key in the reference file. It must be unique within kStreams and free of spaces,
    // because readReference reads it as a single word; changing it means making the reference file
    // again.
    std::string name() const {
        return std::string(video) + "+" + audio + (prefixed ? "+prefixed" : "+plain");
    }
};

// Every video fixture, and every audio fixture of the three codecs in both layouts.
const FixtureStream kStreams[] = {
    {"mpeg4_352x288", 352, 288, "mulaw_8k.ulaw", kAudioCodecMulaw, 320, false},
    {"mpeg4_352x288_nob", 352, 288, "g721_sine440.g726", kAudioCodecG721, 160, true},
    {"xvid_352x288", 352, 288, "mp2_16k.mp2", kAudioCodecLayer2, 144, false},
    {"xvid_352x288_nob", 352, 288, "g721_loud.g726", kAudioCodecG721, 160, false},
    {"mpeg4_1280x720_nob", 1280, 720, "mp2_16k.mp2", kAudioCodecLayer2, 144, true},
    {"xvid_1280x720", 1280, 720, "mulaw_8k.ulaw", kAudioCodecMulaw, 320, true},
    {"sample_352x288", 352, 288, "g721_sine440.g726", kAudioCodecG721, 160, false},
};

std::vector<Bytes> packStream(const FixtureStream& stream) {
    const std::vector<Bytes> pictures = readPictures(stream.video);
    const Bytes audio = readFixture(std::string("audio/") + stream.audio);
    // Rounds down, so an incomplete chunk at the end of the fixture is left out.
    const size_t chunks = audio.size() / stream.audioChunkBytes;
    const size_t prefixBytes = stream.prefixed ? kChunkPrefixBytes : 0;

    std::vector<Bytes> packets;
    for (size_t i = 0; i < pictures.size(); ++i) {
        PacketPlan plan;
        plan.layout = stream.prefixed ? static_cast<uint32_t>(kPrefixedLayout) : 0;
        // decodeStream expects the tags to count up from 0 and reports a packet whose tag comes
        // back different.
        plan.tag = static_cast<uint32_t>(i);
        plan.audioCodec = stream.codec;
        plan.chunkSize = static_cast<uint16_t>(prefixBytes + stream.audioChunkBytes);
        plan.video = pictures[i];
        // Spreads the chunks evenly without losing or repeating one, since each packet starts
        // where the one before it ended. Ten chunks over four pictures give the bounds 0, 2, 5, 7,
        // 10, so the packets carry 2, 3, 2 and 3.
        const size_t first = i * chunks / pictures.size(), last = (i + 1) * chunks / pictures.size();
        for (size_t c = first; c < last; ++c) {
            const auto start = audio.begin() + static_cast<std::ptrdiff_t>(c * stream.audioChunkBytes);
            // The first half of the packet's chunks, rounded up, goes before the payload and the
            // rest after it: of three chunks, two lead and one trails. In plain streams
            // prefixBytes is 0 and the insert adds nothing.
            Bytes chunk(start, start + stream.audioChunkBytes);
            chunk.insert(chunk.begin(), prefixBytes, static_cast<uint8_t>(c));  // prefixes are never decoded
            (c - first < (last - first + 1) / 2 ? plan.leading : plan.trailing).push_back(std::move(chunk));
        }
        packets.push_back(buildPacket(plan));
    }
    return packets;
}

// What a stream decodes to: the picture after every packet and all PCM,
// each as a 64-bit FNV-1a.
struct Checksums {
    // Counts the packets sent, including those that were rejected.
    int32_t packets = 0;
    uint64_t video = 0;  // over the pictures' own checksums, in packet order
    int64_t pcmBytes = 0;
    uint64_t audio = 0;
    bool operator==(const Checksums& other) const {
        return packets == other.packets && video == other.video && pcmBytes == other.pcmBytes && audio == other.audio;
    }
};

uint64_t checksumOfPictures(const std::vector<uint64_t>& pictureChecksums) {
    // Writes the values out lowest byte first, so the result doesn't depend on the host's byte
    // order.
    std::vector<uint8_t> bytes;
    for (uint64_t value : pictureChecksums)
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return fnv1a64(bytes.data(), bytes.size());
}

// Checksums of what the stream gives; `problem` names the first fault seen.
Checksums decodeStream(const Tarnel& tarnel, const FixtureStream& stream, const std::vector<Bytes>& packets,
                       std::string* problem) {
    Checksums result;
    int32_t handle = -1;
    if (createInstance(tarnel, stream.width, stream.height, &handle) != 0) {
        *problem = "Create failed";
        return result;
    }
    std::vector<uint64_t> pictures;
    std::vector<uint8_t> pcm;
    for (const Bytes& packet : packets) {
        DecodeOutput out;
        tarnel.decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out);
        // Decode's return value isn't used, because a bad packet also returns 0; a null picture is
        // what marks a rejection. result.packets is still the index of this packet, and so its
        // expected tag.
        if (out.picture == nullptr || out.tag != static_cast<uint32_t>(result.packets)) {
            if (problem->empty()) *problem = "packet " + std::to_string(result.packets) + " rejected or mistagged";
        } else {
            // The picture is hashed and the samples are copied before the next Decode, so nothing
            // here relies on the library's buffers outlasting that call.
            pictures.push_back(fnv1a64(out.picture, static_cast<size_t>(out.pictureSize)));
            const uint8_t* samples = reinterpret_cast<const uint8_t*>(out.pcm);
            pcm.insert(pcm.end(), samples, samples + out.pcmBytes);
        }
        // Advances after a fault as well, or every later tag would seem wrong.
        ++result.packets;
    }
    // Gives the slot back, as the threads mode decodes all the streams a second time.
    tarnel.release(handle);
    result.video = checksumOfPictures(pictures);
    result.pcmBytes = static_cast<int64_t>(pcm.size());
    result.audio = fnv1a64(pcm.data(), pcm.size());
    return result;
}

std::string formatLine(const std::string& name, const Checksums& sums) {
    std::ostringstream line;
    // setw holds for one value only and is repeated for the second checksum, while setfill stays
    // in force. readReference parses this exact layout, so the two must change together.
    line << name << " packets " << sums.packets << " video " << std::hex << std::setw(16) << std::setfill('0')
         << sums.video << std::dec << " pcm-bytes " << sums.pcmBytes << " audio " << std::hex << std::setw(16)
         << sums.audio;
    return line.str();
}

std::map<std::string, Checksums> readReference(const char* path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::map<std::string, Checksums> reference;
    for (std::string line; std::getline(in, line);) {
        // Skips the header lines that the print mode writes.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, packetsWord, videoWord, pcmWord, audioWord;
        Checksums sums;
        // The base has to be switched back to decimal for the byte count, as std::hex stays set on
        // the stream. A short or malformed line leaves the stream failed, and the label words
        // catch fields that have shifted.
        fields >> name >> packetsWord >> sums.packets >> videoWord >> std::hex >> sums.video >> std::dec >> pcmWord >>
            sums.pcmBytes >> audioWord >> std::hex >> sums.audio;
        if (!fields || packetsWord != "packets" || videoWord != "video" || pcmWord != "pcm-bytes" || audioWord != "audio")
            throw std::runtime_error(std::string(path) + ": cannot read line '" + line + "'");
        reference[name] = sums;
    }
    return reference;
}

// What a stream gives when nothing decodes video: its audio, and the black
// picture after every packet.
Checksums withBlackPictures(const FixtureStream& stream, Checksums sums) {
    // For 352x288 this is 101376 luma bytes of 16, followed by 50688 chroma bytes of 128.
    const size_t luma = static_cast<size_t>(stream.width) * stream.height;
    Bytes black(luma * 3 / 2, 128);
    std::fill(black.begin(), black.begin() + static_cast<std::ptrdiff_t>(luma), 16);
    // One picture checksum per packet, combined as decodeStream does it. The packet count and
    // audio fields keep their reference values.
    sums.video = checksumOfPictures(std::vector<uint64_t>(static_cast<size_t>(sums.packets), fnv1a64(black.data(), black.size())));
    return sums;
}

// One stream's result; an empty problem means that no fault was seen.
struct StreamRun {
    Checksums sums;
    std::string problem;
};

std::vector<StreamRun> decodeAll(const Tarnel& tarnel, const std::vector<std::vector<Bytes>>& packed, bool onThreads) {
    const size_t count = std::size(kStreams);
    // Sized in advance, so each thread writes to its own element without a lock and the vector
    // never reallocates. The same index selects the stream, its packets and its result, so
    // `packed` must be in kStreams order.
    std::vector<StreamRun> runs(count);
    // A gate that is already open for the sequential run. For threads it stays shut until all of
    // them exist, so that their first calls into the library overlap.
    std::atomic<bool> start{!onThreads};
    auto run = [&](size_t i) {
        while (!start) std::this_thread::yield();  // every thread begins with Create at once
        runs[i].sums = decodeStream(tarnel, kStreams[i], packed[i], &runs[i].problem);
    };
    if (onThreads) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < count; ++i) threads.emplace_back(run, i);
        start = true;
        // The threads use this function's locals by reference, so they must finish before it
        // returns.
        for (std::thread& thread : threads) thread.join();
    } else {
        for (size_t i = 0; i < count; ++i) run(i);
    }
    return runs;
}

// Each run against the reference (or the reference with black pictures).
void compareWithReference(Checks& checks, const std::vector<StreamRun>& runs,
                          const std::map<std::string, Checksums>& reference, bool blackPictures, const char* what) {
    for (size_t i = 0; i < runs.size(); ++i) {
        const std::string name = kStreams[i].name();
        const auto found = reference.find(name);
        if (found == reference.end()) {
            // Counts as one failure, and the remaining streams are still compared.
            checks.expect(false, name + ": not in the reference file");
            continue;
        }
        const Checksums expected = blackPictures ? withBlackPictures(kStreams[i], found->second) : found->second;
        // Kept apart from the checksums so that the report names the first faulty packet and not
        // just a differing sum.
        checks.expect(runs[i].problem.empty(), name + " " + what + ": " + runs[i].problem);
        checks.expect(runs[i].sums == expected, std::string(what) + ": got      " + formatLine(name, runs[i].sums) +
                                                    "\n        expected " + formatLine(name, expected));
    }
}

// The x87 unit's precision, as a Windows host may leave it.
void setX87PrecisionTo24Bits() {
#ifdef _WIN32
    // The mask limits the change to the precision bits; rounding and exception settings stay as
    // they were.
    _controlfp(_PC_24, _MCW_PC);
#else
    fpu_control_t word;
    _FPU_GETCW(word);
    // _FPU_EXTENDED has both precision bits set, so its complement clears the whole field before
    // the new value goes in.
    word = static_cast<fpu_control_t>((word & ~_FPU_EXTENDED) | _FPU_SINGLE);
    _FPU_SETCW(word);
#endif
}

bool x87PrecisionIs24Bits() {
#ifdef _WIN32
    // A zero mask makes _controlfp report the control word without changing it.
    return (_controlfp(0, 0) & _MCW_PC) == _PC_24;
#else
    fpu_control_t word;
    _FPU_GETCW(word);
    return (word & _FPU_EXTENDED) == _FPU_SINGLE;
#endif
}

// Whether x87 arithmetic now rounds to 24 bits: 1/3 in long double (always
// x87) is then exactly a float.
bool x87RoundsTo24Bits() {
    // volatile keeps the compiler from working out the quotient itself at full precision, which
    // would say nothing about the unit's current setting.
    volatile long double one = 1.0L, three = 3.0L;
    const long double third = one / three;
    // With a longer significand, 1/3 would lose bits on the way through float and the comparison
    // would fail.
    return static_cast<long double>(static_cast<float>(third)) == third;
}

int usage() {
    std::cerr << "usage: stream_host LIBRARY api|print|streams|no-video|threads|x87-24 [REFERENCE]\n";
    // Differs from the 1 that failed checks and errors return.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[2];
    // An unknown mode counts as needing a reference here; given one, it is turned down further on.
    const bool needsReference = mode != "api" && mode != "print";
    if (needsReference != (argc == 4)) return usage();

    Tarnel tarnel{};
    if (!loadTarnel(argv[1], &tarnel)) return 1;
    // Has to come before the Initial call below, because the first API check expects a library
    // that is not yet initialised.
    if (mode == "api") return runApiChecks(tarnel);

    try {
        Checks checks;
        if (mode == "x87-24") {
            // The control word belongs to the thread, and this mode decodes on the main thread
            // only, so the setting covers Initial and every decode.
            setX87PrecisionTo24Bits();
            checks.expect(x87RoundsTo24Bits(), "the x87 unit rounds to 24 bits");
        } else if (mode != "print" && mode != "streams" && mode != "no-video" && mode != "threads") {
            return usage();
        }
        // One call serves all the instances, including those the threads create later. If it
        // fails, the streams report that Create failed.
        tarnel.initial();

        std::vector<std::vector<Bytes>> packed;
        for (const FixtureStream& stream : kStreams) packed.push_back(packStream(stream));
        // Every mode past this point decodes sequentially first; the threads mode uses this run as
        // its baseline.
        const std::vector<StreamRun> runs = decodeAll(tarnel, packed, false);
        if (mode == "print") {
            std::cout << "# What every fixture stream decodes to on Linux x86-64, made there by\n"
                         "#   stream_host src/libtarnel.so print > tests/wine/reference_checksums.txt\n";
            for (size_t i = 0; i < runs.size(); ++i) {
                // A faulty stream must not become a reference line, so printing stops here and the
                // process exits with 1.
                if (!runs[i].problem.empty()) throw std::runtime_error(kStreams[i].name() + ": " + runs[i].problem);
                std::cout << formatLine(kStreams[i].name(), runs[i].sums) << "\n";
            }
            return 0;
        }

        const std::map<std::string, Checksums> reference = readReference(argv[3]);
        compareWithReference(checks, runs, reference, mode == "no-video", mode.c_str());
        if (mode == "threads") {
            const std::vector<StreamRun> threaded = decodeAll(tarnel, packed, true);
            compareWithReference(checks, threaded, reference, false, "on threads");
            // Compared with the sequential run as well, which tells an effect of threading from a
            // platform difference that shifts both runs alike.
            for (size_t i = 0; i < runs.size(); ++i)
                checks.expect(threaded[i].sums == runs[i].sums, kStreams[i].name() + ": threaded run differs");
        }
        // Decoding must leave the host's precision setting as it found it.
        if (mode == "x87-24") checks.expect(x87PrecisionIs24Bits(), "the precision is still 24 bits after decoding");
        // Printed whether or not the checks passed, in the reference file's format.
        for (size_t i = 0; i < runs.size(); ++i) std::cout << formatLine(kStreams[i].name(), runs[i].sums) << "\n";
        return checks.exitStatus();
    } catch (const std::exception& error) {
        std::cerr << "stream_host: " << error.what() << "\n";
        return 1;
    }
}
