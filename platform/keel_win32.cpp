// Windows only: the once-only Winsock start-up and the DLL's entry point.
#ifdef _WIN32

#include "keel_internal.h"

namespace keel {

nb_result start_sockets()
{
    // Function-local static: started once, by the first caller, even with
    // several threads; a failure is remembered and returned to every caller.
    static const nb_result started = [] {
        WSADATA data;
        int rc = WSAStartup(MAKEWORD(2, 2), &data);
        return rc == 0 ? NB_KEEL_OK : result_from_system(rc, true);
    }();
    return started;
}

} // namespace keel

// keel keeps no per-thread state that needs the attach and detach calls.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(instance);
    return TRUE;
}

#endif
