#pragma once
// The POSIX helpers the tests use that the Windows C runtime lacks; put in
// front of every test source of the Windows build (cmake/windows_tests.cmake).
#ifdef _WIN32
#include <direct.h>

#include <cerrno>
#include <cstring>
#include <random>

// Replaces the trailing XXXXXX of tmpl and creates that directory.
inline char* mkdtemp(char* tmpl) {
    size_t n = std::strlen(tmpl);
    if (n < 6 || std::strcmp(tmpl + n - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = n - 6; i < n; ++i) tmpl[i] = letters[rd() % (sizeof letters - 1)];
        if (::_mkdir(tmpl) == 0) return tmpl;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}
#endif
