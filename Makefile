BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 4)

.PHONY: all deps server-deps build test sanitize fuzz bench run clean

all: build

deps:
	@./scripts/install-deps.sh

server-deps:
	@./scripts/install-deps.sh --server

# Configured with the tests every time (cheap once configured): a folder first set up by make run gets them.
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DQV_TESTS=ON
	cmake --build $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The suite under ASan+UBSan and TSan in build-asan/ and build-tsan/ (slow; not part of test or CI).
# Reports, also from the servers the end-to-end tests start, land in build-sanitize-logs/ and fail the run.
sanitize: deps
	JOBS=$(JOBS) ./scripts/sanitize.sh

# Every fuzz target (tests/fuzz/) built with clang, libFuzzer, ASan and UBSan in build-fuzz/, each run for
# FUZZ_SECONDS (default 60), FUZZ_JOBS at a time; any crash, report or hang fails. Installs clang if missing.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
fuzz:
	@./scripts/install-deps.sh clang libclang-rt-dev
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) ./scripts/fuzz.sh

# The fan-out load benchmark: the real server, a paced ICY source and LISTENERS socket listeners (Icy-MetaData
# on, framing checked) for SECONDS; prints admitted/alive, CPU-s per GB, descriptors and peak memory.
LISTENERS ?= 2000
SECONDS ?= 20
bench: build
	cmake --build $(BUILD_DIR) --target qv_fanout_load
	$(BUILD_DIR)/tests/qv_fanout_load $(LISTENERS) $(SECONDS)

# The real server in the foreground on the shipped configuration (port 8000, loopback only); Ctrl-C stops it.
# Builds the server alone; a folder make test set up keeps its tests, but only qv_serv is built.
run: server-deps
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja -DQV_TESTS=OFF
	cmake --build $(BUILD_DIR) --target qv_serv
	$(BUILD_DIR)/qv_serv qv_serv.conf

clean:
	rm -rf $(BUILD_DIR)
