/* A Windows host as a Microsoft-ABI compiler builds it: it calls each of
 * Tarnel's six functions, whatever the compiler's default calling
 * convention. It needs no C runtime; its entry point is its own, and
 * returns how many results were not the expected ones. */
#include "tarnel/tarnel.h"

static DecodeOutput out;
static const uint8_t packet[kPacketHeaderBytes];

int __cdecl hostEntry(void) {
    const int32_t size[2] = {352, 288};
    int32_t handle = -1;
    int failures = 0;
    if (Initial() != kTarnelOk) ++failures;
    if (Create(&handle, size) != kTarnelOk || handle != 0) return 1;
    /* An empty packet: the record gets the instance's size. */
    if (Decode(handle, packet, (int32_t)sizeof packet, &out) != kTarnelOk) ++failures;
    if (out.width != size[0] || out.height != size[1] || out.pcmBytes != 0) ++failures;
    if (ClearBuf(handle) != kTarnelOk) ++failures;
    Release(handle);
    Cleanup();
    return failures;
}
