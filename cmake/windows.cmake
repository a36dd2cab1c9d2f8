# The libraries of the Windows build (toolchain cmake/mingw-w64-x86_64.cmake),
# under the same target names as the Linux build's find_package() calls.
#
# Debian ships Boost and fmt as headers for the build machine only; they are
# plain C++ and compile unchanged for Windows, so a folder of links to just
# those two header trees is put on the include path (never /usr/include as
# a whole, whose C library headers are Linux's). Boost.JSON and Boost.URL are
# compiled from their sources as on Linux (platform/boost_src.cpp), fmt is
# used header-only. OpenSSL and curl are the static builds of
# tools/mingw-deps.sh, found through CMAKE_FIND_ROOT_PATH.

set(VELMIO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VELMIO_HOST_HEADERS})
foreach(tree boost fmt)
  if(NOT EXISTS /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} is missing: install the Linux build's Debian packages first")
  endif()
  file(CREATE_LINK /usr/include/${tree} ${VELMIO_HOST_HEADERS}/${tree} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${VELMIO_HOST_HEADERS})
# Windows 10 API level: IP_UNICAST_IF, GetAdaptersAddresses with prefixes,
# WSAPoll; Asio reads _WIN32_WINNT too.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00
  WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${VELMIO_HOST_HEADERS})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# A static library from the mingw prefixes, as an imported target.
function(velmio_static_lib target lib header)
  find_library(${target}_LIB NAMES lib${lib}.a REQUIRED)
  find_path(${target}_INCLUDE ${header} REQUIRED)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${target}_LIB})
  target_include_directories(${target} SYSTEM INTERFACE ${${target}_INCLUDE})
endfunction()

velmio_static_lib(OpenSSL::Crypto crypto openssl/evp.h)
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 bcrypt advapi32 user32)
velmio_static_lib(OpenSSL::SSL ssl openssl/ssl.h)
target_link_libraries(OpenSSL::SSL INTERFACE OpenSSL::Crypto)
velmio_static_lib(CURL::libcurl curl curl/curl.h)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
target_link_libraries(CURL::libcurl INTERFACE OpenSSL::SSL ws2_32 crypt32 bcrypt)
# Debian's mingw zlib, linked in (its DLL does not come with Windows).
velmio_static_lib(ZLIB::ZLIB z zlib.h)

add_library(Threads::Threads INTERFACE IMPORTED)

# The system libraries of the platform layer. Everything else (libstdc++,
# libgcc, winpthread) is linked in, so the program needs no DLL beyond those
# that come with Windows.
set(VELMIO_WINDOWS_LIBS ws2_32 mswsock iphlpapi advapi32 crypt32 bcrypt shell32 user32)
add_link_options(-static)

# googletest, compiled from Debian's sources for the same target.
function(velmio_windows_gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  # Its own CMake files name the targets GTest::gtest and GTest::gtest_main.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endfunction()
