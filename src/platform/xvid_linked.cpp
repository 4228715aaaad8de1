// xvidcore linked into the library: always available.
#include <xvid.h>

#include "platform/xvid_api.h"

const XvidApi* xvidApi() {
    // A function-local static, not std::call_once: that one keeps its state
    // in thread-local storage, which glibc allocates lazily in a library
    // loaded with dlopen and, out of memory, ends the process for.
    static const XvidApi* const api = [] {
        static const XvidApi linked{xvid_global, xvid_decore};
        xvid_gbl_init_t init{};
        init.version = kXvidApiVersion;
        linked.global(nullptr, XVID_GBL_INIT, &init, nullptr);
        return &linked;
    }();
    return api;
}
