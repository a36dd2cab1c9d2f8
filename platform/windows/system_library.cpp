#include "platform/system_library.hpp"

#include <windows.h>

namespace velmio::platform {

void* systemFunction(const char* library, const char* name) {
    // Only the system directory is searched, never the program's folder or
    // the current directory, where anyone could put a library of that name.
    HMODULE lib = ::LoadLibraryExA(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib == nullptr) return nullptr;
    // The library stays loaded for the life of the process: the functions
    // are kept and called until it ends.
    return reinterpret_cast<void*>(::GetProcAddress(lib, name));
}

uint32_t lastSystemError() { return ::GetLastError(); }

}  // namespace velmio::platform
