#!/bin/bash
# Builds the static mingw-w64 libraries that Debian does not package for
# Windows (OpenSSL and curl), from Debian's own source packages of the
# versions installed on this machine, and prints the install prefixes, one
# a line, for CMAKE_PREFIX_PATH.
#
#   tools/mingw-deps.sh [JOBS]
#
# Every library is kept under $VELMIO_MINGW_CACHE (default
# /var/cache/velmio-mingw) as <package>-<version>; a finished build carries a
# ".complete" stamp, so a warm machine only checks two directories and never
# reaches the network. Progress goes to standard error.
set -euo pipefail

JOBS=${1:-$(nproc)}
CACHE=${VELMIO_MINGW_CACHE:-/var/cache/velmio-mingw}
HOST=x86_64-w64-mingw32
# The posix thread model: std::thread, std::mutex and condition variables.
export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib RC=$HOST-windres

say() { echo "mingw-deps: $*" >&2; }

# The source version of an installed Debian package (the -dev package pulls
# in the library of the same source), e.g. 3.0.19-1~deb12u2.
source_version() {
    dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true
}

# Downloads the original tarball of source package $1 at version $2 into $3
# through a private deb-src list that names the mirrors apt already uses;
# the machine's own apt configuration is left untouched.
fetch_source() {
    local pkg=$1 ver=$2 dir=$3 state=$3/apt
    mkdir -p "$state/lists/partial"
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/*.sources >"$state/deb-src.sources"
    local opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$state/parts"
        -o "Dir::State::Lists=$state/lists" -o Debug::NoLocking=1)
    mkdir -p "$state/parts"
    cp "$state/deb-src.sources" "$state/parts/deb-src.sources"
    apt-get "${opts[@]}" update -qq >&2
    # The Debian tarball of a version may be gone from the mirror while the
    # original one is there: only the original one is needed.
    (cd "$dir" && apt-get "${opts[@]}" source --download-only -qq "$pkg=$ver" >&2 ||
        apt-get "${opts[@]}" source --download-only -qq "$pkg" >&2 || true)
    local orig
    orig=$(ls "$dir"/"${pkg}"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1)
    [ -n "$orig" ] || { say "no source tarball of $pkg"; exit 1; }
    mkdir -p "$dir/src"
    tar -xf "$orig" -C "$dir/src" --strip-components=1
}

build_openssl() {
    local prefix=$1 work=$2
    # OPENSSLDIR is where the library looks for openssl.cnf at run time; a
    # path under the cache would name a folder on C: that any user may
    # create. The usual one for Windows needs an administrator to write.
    (cd "$work/src" &&
        ./Configure mingw64 no-shared no-tests --prefix="$prefix" --libdir=lib \
            "--openssldir=C:/Program Files/Common Files/SSL" --cross-compile-prefix= >&2 &&
        make -j"$JOBS" build_libs >&2 &&
        make install_dev >&2)
}

build_curl() {
    local prefix=$1 work=$2 ssl=$3
    # HTTP and HTTPS only (the release check), over the static OpenSSL.
    (cd "$work/src" &&
        PKG_CONFIG_LIBDIR="$ssl/lib/pkgconfig" LIBS="-lws2_32 -lcrypt32 -lbcrypt" \
            ./configure --host=$HOST --prefix="$prefix" --disable-shared --enable-static \
            --with-openssl="$ssl" --without-zlib --without-brotli --without-zstd \
            --without-libidn2 --without-libpsl --without-nghttp2 --without-libssh2 \
            --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
            --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
            --disable-gopher --disable-mqtt --disable-ftp --disable-file --disable-manual \
            --disable-docs --disable-ntlm --disable-unix-sockets >&2 &&
        make -j"$JOBS" -C lib >&2 &&
        make -C lib install >&2 && make -C include install >&2)
}

# Ensures $pkg at the version of the installed $devpkg is in the cache.
ensure() {
    local pkg=$1 devpkg=$2 builder=$3
    shift 3
    local ver
    ver=$(source_version "$devpkg")
    [ -n "$ver" ] || { say "$devpkg is not installed"; exit 1; }
    local prefix=$CACHE/$pkg-$ver
    if [ -f "$prefix/.complete" ]; then
        echo "$prefix"
        return
    fi
    say "building $pkg $ver for $HOST (once; kept in $prefix)"
    local work
    work=$(mktemp -d "${TMPDIR:-/tmp}/velmio-mingw-$pkg.XXXXXX")
    rm -rf "$prefix"
    mkdir -p "$prefix"
    local start=$SECONDS
    fetch_source "$pkg" "$ver" "$work"
    "$builder" "$prefix" "$work" "$@"
    rm -rf "$work"
    touch "$prefix/.complete"
    say "$pkg $ver built in $((SECONDS - start)) s"
    echo "$prefix"
}

command -v "$CC" >/dev/null || { say "$CC missing (g++-mingw-w64-x86-64-posix)"; exit 1; }
mkdir -p "$CACHE"
ssl=$(ensure openssl libssl-dev build_openssl)
curl=$(ensure curl libcurl4-openssl-dev build_curl "$ssl")
echo "$ssl"
echo "$curl"
