// Load-time entry point of the Windows DLL. korvel keeps no process-wide state
// that needs setting up or tearing down when the library is mapped or unmapped
// (the host's callbacks arrive with UDMInit), and this build uses no class
// library that would want registering, so every notification is accepted.
#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
#endif
