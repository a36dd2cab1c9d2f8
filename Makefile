# Velmio Server: `make run` and `make test` install what they need, build and
# then run the server in the foreground or every test.
BUILD_DIR ?= build
DATA_DIR ?= ./data
JOBS ?= $(shell nproc)

# Debian packages for building, testing and benchmarking: names separated by
# blanks, continued with a backslash; add new ones to any line.
APT_PACKAGES = build-essential cmake ninja-build pkg-config \
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev \
  libssl-dev libcurl4-openssl-dev libfmt-dev libgtest-dev zlib1g-dev \
  nodejs npm chromium \
  python3 python3-pytest python3-scapy \
  curl openssl iproute2 tcpdump tftp-hpa atftp xorriso genisoimage p7zip-full \
  squashfs-tools dnsmasq-base \
  dpkg-dev lintian debootstrap debian-archive-keyring systemd-container
# The Windows build: the cross compiler (posix threads), zlib for it, and
# Wine for its tests.
WINDOWS_APT_PACKAGES = g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
WINDOWS_BUILD_DIR ?= build-windows

.PHONY: all deps windows-deps configure server build run test unit integration package windows windows-test windows-package clean

all: build

# Installs only what is missing (after refreshing the package lists), so a
# warm machine pays one silent dpkg query. A Node.js build that bundles its
# own npm conflicts with Debian's npm package, so an npm command already on
# PATH counts as installed.
APT_INSTALL_MISSING = \
	have=$$(dpkg-query -W -f='$${Package} $${Status}\n' $(1) 2>/dev/null | \
	  awk '$$NF=="installed"{print $$1}'); \
	missing=""; \
	for p in $(1); do \
	  case $$p in npm) command -v npm >/dev/null && continue;; esac; \
	  printf '%s\n' "$$have" | grep -qxF "$$p" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi

deps:
	@$(call APT_INSTALL_MISSING,$(APT_PACKAGES))
	@if [ -f package-lock.json ] && [ ! -d node_modules ]; then npm ci --no-audit --no-fund --loglevel=error; fi

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja >/dev/null

# The server alone; tests, fuzz targets and benchmarks come with `build`.
server: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target velmio-server

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: server
	mkdir -p $(DATA_DIR)
	$(BUILD_DIR)/velmio-server --console --data-dir $(DATA_DIR)

# Integration tests use Debian's pytest (not whatever python3 is first on
# PATH). Exit status 5 means no test was collected, which is not a failure.
PYTEST = VELMIO_BIN=$(CURDIR)/$(BUILD_DIR)/velmio-server /usr/bin/python3 -m pytest -q -rfEs tests/integration
CTEST = cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

unit: build
	$(CTEST)

integration: build
	@$(PYTEST); rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]

# Every suite always runs, the Windows build under Wine last; the target
# fails if any of them failed.
test: build
	@status=0; \
	( $(CTEST) ) || status=1; \
	$(PYTEST); rc=$$?; \
	if [ $$rc -ne 0 ] && [ $$rc -ne 5 ]; then status=1; fi; \
	$(MAKE) --no-print-directory windows-test || status=1; \
	exit $$status

# The Debian package build/velmio-server_<version>_<arch>.deb of this build.
package: build
	@packaging/debian/build-deb.sh $(BUILD_DIR)

windows-deps: deps
	@$(call APT_INSTALL_MISSING,$(WINDOWS_APT_PACKAGES))

# Cross-compiles velmio-server.exe and the unit tests into build-windows/.
# OpenSSL and curl for Windows are built once per version from Debian's
# source packages and kept outside the checkout (tools/mingw-deps.sh).
windows: windows-deps
	@prefixes=$$(tools/mingw-deps.sh $(JOBS) | paste -sd';') && \
	cmake -S . -B $(WINDOWS_BUILD_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  "-DVELMIO_MINGW_PREFIXES=$$prefixes" >/dev/null
	@cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

# The Windows unit tests, then the program itself under Wine (tests/windows:
# the service, and the one-shot modes beside the Linux build). The unit
# tests share one Wine prefix inside the build folder.
WINE_ENV = WINEPREFIX=$(CURDIR)/$(WINDOWS_BUILD_DIR)/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
windows-test: windows build
	@status=0; \
	$(WINE_ENV) timeout 300 wineboot --init >/dev/null 2>&1; \
	tests/windows/run_unit_tests.sh $(WINDOWS_BUILD_DIR) || status=1; \
	$(WINE_ENV) wineserver -k >/dev/null 2>&1; \
	VELMIO_EXE=$(CURDIR)/$(WINDOWS_BUILD_DIR)/velmio-server.exe VELMIO_BIN=$(CURDIR)/$(BUILD_DIR)/velmio-server \
	  /usr/bin/python3 -m pytest -q -rfEs tests/windows || status=1; \
	exit $$status

# The release archive for Windows: build-windows/velmio-server-windows.zip.
windows-package: windows
	@packaging/windows/build-zip.sh $(WINDOWS_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(WINDOWS_BUILD_DIR)
