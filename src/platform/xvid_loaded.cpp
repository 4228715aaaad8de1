// Windows: xvidcore.dll is loaded on first use and stays loaded for the
// life of the process. Without the DLL or either entry point there is no
// video decoder.
#include <windows.h>
#include <xvid.h>

#include "platform/xvid_api.h"

namespace {

using XvidEntry = int (*)(void*, int, void*, void*);

XvidEntry entryPoint(HMODULE module, const char* name) {
    // Through a plain function pointer type: FARPROC itself has another signature.
    return reinterpret_cast<XvidEntry>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

const XvidApi* xvidApi() {
    // Initialised once, thread-safely, without std::call_once and its
    // thread-local state (see xvid_linked.cpp).
    static const XvidApi* const api = []() -> const XvidApi* {
        static XvidApi loaded{};
        HMODULE module = LoadLibraryA("xvidcore.dll");
        if (module == nullptr) return nullptr;
        const XvidApi found{entryPoint(module, "xvid_global"), entryPoint(module, "xvid_decore")};
        if (found.global == nullptr || found.decore == nullptr) {
            FreeLibrary(module);
            return nullptr;
        }
        loaded = found;
        xvid_gbl_init_t init{};
        init.version = kXvidApiVersion;
        loaded.global(nullptr, XVID_GBL_INIT, &init, nullptr);
        return &loaded;
    }();
    return api;
}
