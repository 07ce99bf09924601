# Single entry to the build. `make` builds the firmware artefacts, `make check` builds everything
# and runs every test, `make demo` boots the demo under QEMU, `make bench` runs the benchmarks,
# `make fuzz` runs every fuzz target for FUZZ_RUNS executions (or FUZZ_SECONDS, whichever comes
# first when both are given), in parallel over the cores.
BUILD ?= build
TARGET_DIR := $(abspath $(BUILD)/target)
HOST_DIR := $(abspath $(BUILD)/host)
BENCH_DIR := $(abspath $(BUILD)/bench)
JOBS ?= $(shell nproc)
FUZZ_RUNS ?= 10000000
FUZZ_SECONDS ?= 0
CMAKE_GEN := -G Ninja

.PHONY: all deps target host check demo bench fuzz clean

all: target

deps:
	@tools/install-deps

$(TARGET_DIR)/build.ninja: | deps
	cmake -S . -B $(TARGET_DIR) $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-efi.cmake)

target: deps $(TARGET_DIR)/build.ninja
	cmake --build $(TARGET_DIR)
	cp $(TARGET_DIR)/trelvexaa64.efi.stub $(BUILD)/trelvexaa64.efi.stub

$(HOST_DIR)/build.ninja: | deps
	cmake -S . -B $(HOST_DIR) $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++ \
		-DTRELVEX_TARGET_BUILD_DIR=$(TARGET_DIR)

host: deps target $(HOST_DIR)/build.ninja
	cmake --build $(HOST_DIR)

check: host
	ctest --test-dir $(HOST_DIR) -j $(JOBS) --output-on-failure

demo: target
	test/e2e/demo.sh $(TARGET_DIR)

bench: deps target
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++ -DTRELVEX_SANITIZE=OFF \
		-DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_DIR) --target bench
	python3 bench/boot-time.py $(TARGET_DIR)

fuzz: host
	fuzz/run-campaign --build $(HOST_DIR)/fuzz --jobs $(JOBS) --runs $(FUZZ_RUNS) --seconds $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
