# Cross-compiling for 64-bit Windows with Debian's mingw-w64, posix thread
# model (std::thread, std::mutex and condition variables need it).
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DVELMIO_MINGW_PREFIXES="<openssl prefix>;<curl prefix>"   (tools/mingw-deps.sh)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMIO_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMIO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMIO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMIO_MINGW_HOST}-windres)

# Libraries and headers come from the mingw sysroot and the prefixes named in
# CMAKE_PREFIX_PATH; programs (cmake, git) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VELMIO_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Unit tests run through Wine (test discovery and ctest alike).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The static OpenSSL and curl of tools/mingw-deps.sh: their prefixes are
# searched like the sysroot (VELMIO_MINGW_PREFIXES, a list). Handed on to
# the compiler checks, which read this file again.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMIO_MINGW_PREFIXES)
list(APPEND CMAKE_FIND_ROOT_PATH ${VELMIO_MINGW_PREFIXES})
