#include <windows.h>

// Loading and unloading do nothing: the library has no state to set up or tear down.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
