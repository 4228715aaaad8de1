// xvidcore linked into the library: always available.
#include <xvid.h>

#include <mutex>

#include "platform/xvid_api.h"

const XvidApi* xvidApi() {
    static const XvidApi api{xvid_global, xvid_decore};
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        xvid_gbl_init_t init{};
        init.version = kXvidApiVersion;
        api.global(nullptr, XVID_GBL_INIT, &init, nullptr);
    });
    return &api;
}
