# Velmio Server: `make run` and `make test` install what they need, build and
# then run the server in the foreground or every test.
BUILD_DIR ?= build
DATA_DIR ?= $(CURDIR)/data
JOBS ?= $(shell nproc)

APT_PACKAGES = build-essential cmake ninja-build pkg-config \
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev \
  libssl-dev libcurl4-openssl-dev libfmt-dev libgtest-dev \
  nodejs npm \
  python3 python3-pytest python3-scapy \
  curl openssl iproute2 tcpdump tftp-hpa atftp xorriso genisoimage p7zip-full \
  squashfs-tools dnsmasq-base

.PHONY: all deps build run test unit integration clean

all: build

# Installs only what is missing, so a warm machine pays one dpkg query.
deps:
	@missing=$$(dpkg-query -W -f='$${Package} $${Status}\n' $(APT_PACKAGES) 2>/dev/null | \
	  awk '$$NF=="installed"{print $$1}' | sort > /tmp/.velmio-have; \
	  for p in $(APT_PACKAGES); do grep -qx "$$p" /tmp/.velmio-have || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi
	@if [ -f package-lock.json ] && [ ! -d node_modules ]; then npm ci --no-audit --no-fund --loglevel=error; fi

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	mkdir -p $(DATA_DIR)
	$(BUILD_DIR)/velmio-server --console --data-dir $(DATA_DIR)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

integration: build
	VELMIO_BIN=$(CURDIR)/$(BUILD_DIR)/velmio-server /usr/bin/python3 -m pytest -q tests/integration

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	VELMIO_BIN=$(CURDIR)/$(BUILD_DIR)/velmio-server /usr/bin/python3 -m pytest -q tests/integration

clean:
	rm -rf $(BUILD_DIR)
