// xvidcore's two entry points, as the platform provides them: linked in on
// Linux, loaded at run time on Windows.
#pragma once

// The xvidcore interface version the library is written against (1.1.2).
constexpr int kXvidApiVersion = 0x00010102;

struct XvidApi {
    int (*global)(void* handle, int operation, void* param1, void* param2);
    int (*decore)(void* handle, int operation, void* param1, void* param2);
};

// The entry points, with xvidcore's process-wide initialisation
// (XVID_GBL_INIT) done exactly once, on the first call from any thread.
// Null when xvidcore is not available: instances then decode audio only.
const XvidApi* xvidApi();
