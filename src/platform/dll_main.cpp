// The DLL's entry point. Loading and unloading change nothing: instances
// live until the host releases them, so the host calls Cleanup before
// unloading.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
