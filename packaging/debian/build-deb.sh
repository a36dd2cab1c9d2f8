#!/bin/bash
# Usage: build-deb.sh [BUILD_DIR [OUT_DIR]]
# Builds OUT_DIR/velmio-server_<version>_<arch>.deb from a finished build
# (BUILD_DIR, default build/; OUT_DIR defaults to BUILD_DIR) and prints its
# path. The version is the build's own ten-digit stamp; Depends comes from
# the binary's shared libraries.
set -euo pipefail
umask 022

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
outdir=$(cd "${2:-$build}" && pwd)

version=$(sed -n 's/.*kBuildVersion = "\([0-9]\{10\}\)".*/\1/p' "$build/generated/build_version.hpp")
[ -n "$version" ] || { echo "build-deb: no build version in $build" >&2; exit 1; }
arch=$(dpkg --print-architecture)

stage=$(mktemp -d "$build/deb-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root=$stage/debian/velmio-server
mkdir -p -m 0755 "$root/DEBIAN"
DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null

gzip -9n "$root/usr/share/man/man8/velmio-server.8"
doc=$root/usr/share/doc/velmio-server
# The newest changelog entry describes these sources: it takes the build's
# version.
sed "1s/([^)]*)/($version)/" "$here/changelog" | gzip -9n >"$doc/changelog.gz"
install -m 0644 "$here/copyright" "$doc/copyright"

# dpkg-shlibdeps reads the package names from a source package's control
# and finds the staged package by its DEBIAN directory.
printf 'Source: velmio-server\n\nPackage: velmio-server\nArchitecture: any\n' >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O debian/velmio-server/usr/sbin/velmio-server | sed -n 's/^shlibs:Depends=//p')

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
    -e "s/@DEPENDS@/$depends/" "$here/control.in" >"$root/DEBIAN/control"
install -m 0755 "$here/postinst" "$here/prerm" "$here/postrm" "$root/DEBIAN/"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
    >"$root/DEBIAN/md5sums"

out=$outdir/velmio-server_${version}_${arch}.deb
rm -f "$outdir"/velmio-server_*_"$arch".deb
dpkg-deb --root-owner-group --build "$root" "$out" >/dev/null
echo "$out"
