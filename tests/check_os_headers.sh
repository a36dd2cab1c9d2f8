#!/bin/sh
# Operating-system calls live in platform/ (a Linux side in platform/posix/,
# a Windows side in platform/windows/). This lists every program source
# outside platform/ that includes an operating-system header, and fails when
# there is one. Tests and benchmarks are not program sources: they may set
# up namespaces and sockets of their own.
# Usage: check_os_headers.sh [SOURCE_DIR]
cd "${1:-$(dirname "$0")/..}" || exit 2

headers='sys/[a-z_/]+|linux/[a-z_/0-9]+|unistd|fcntl|poll|dirent|pthread|spawn|sched|signal|termios|syslog|dlfcn|netdb|ifaddrs|arpa/[a-z_]+|netinet/[a-z_]+|net/[a-z_]+|windows|winsock2|ws2tcpip|iphlpapi|mswsock|winternl|shlobj|shellapi'
pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*<(($headers)\\.h|csignal)>"

found=$(find app assist console netboot osimage store -name '*.cpp' -o -name '*.hpp' -o -name '*.h' 2>/dev/null |
    sort | xargs grep -lEi "$pattern" 2>/dev/null)
[ -z "$found" ] && exit 0
for f in $found; do
    echo "$f:"
    grep -nEi "$pattern" "$f" | sed 's/^/    /'
done
echo "These files include operating-system headers; move their calls behind platform/."
exit 1
