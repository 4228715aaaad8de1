// The tool's readers on hostile files: the packet stream reader over the
// input as a file, and the elementary stream helpers (VOL and VOP reading,
// the split into pictures) over each packet's video payload. The reader
// either delivers whole packets back to back or reports damage; the
// helpers report only offsets inside the payload.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"

namespace {

void checkPayload(const uint8_t* video, size_t size) {
    using namespace tarnel::m4v;
    const PayloadScan scan = scanPayload(video, size, std::nullopt);
    for (const Vop& vop : scan.vops) FUZZ_CHECK(vop.offset + 4 <= vop.end && vop.end <= size);
    if (scan.vol) FUZZ_CHECK(scan.vol->width >= 0 && scan.vol->width < 8192 && scan.vol->height < 8192);

    // Pictures tile the payload from its start to its end.
    size_t expectedBegin = 0;
    for (const Unit& unit : splitPictures(video, size)) {
        FUZZ_CHECK(unit.begin == expectedBegin && unit.begin < unit.end && unit.end <= size);
        expectedBegin = unit.end;
    }
    FUZZ_CHECK(expectedBegin == size);
}

// The input as a file the reader can open by name, without touching disk.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("packets", 0)) {
        FUZZ_CHECK(fd_ >= 0);
        FUZZ_CHECK(size == 0 || write(fd_, data, size) == static_cast<ssize_t>(size));
    }
    ~MemoryFile() { close(fd_); }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryFile file(data, size);
    tarnel::PacketReader reader(file.path());
    FUZZ_CHECK(reader.fileSize() == size);
    tarnel::Packet packet;
    uint64_t expectedOffset = 0;
    try {
        while (reader.next(packet)) {
            FUZZ_CHECK(packet.offset == expectedOffset);
            FUZZ_CHECK(packet.bytes.size() == static_cast<size_t>(packet.header.length));
            expectedOffset += packet.bytes.size();
            if (tarnel::packetLayoutProblem(packet.header)) continue;
            FUZZ_CHECK(packet.header.videoOffset() + packet.header.videoLength <= packet.header.length);
            checkPayload(packet.video(), static_cast<size_t>(packet.header.videoLength));
        }
        FUZZ_CHECK(expectedOffset == size);  // a clean end only at the end of the file
    } catch (const tarnel::DamagedStream&) {
        FUZZ_CHECK(reader.position() == expectedOffset && expectedOffset < size);
    }
    return 0;
}
