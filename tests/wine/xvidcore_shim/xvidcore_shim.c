/*
 * Test equipment: a Wine builtin xvidcore.dll that hands both calls to the
 * Linux libxvidcore. Windows callers keep the stack 4-byte aligned, while
 * the Linux library's SSE2 code may rely on 16 bytes: realign on entry.
 */
#include <xvid.h>

__attribute__((force_align_arg_pointer)) int shimXvidGlobal(void* handle, int operation, void* param1, void* param2) {
    return xvid_global(handle, operation, param1, param2);
}

__attribute__((force_align_arg_pointer)) int shimXvidDecore(void* handle, int operation, void* param1, void* param2) {
    return xvid_decore(handle, operation, param1, param2);
}
