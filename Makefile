# Thin wrapper over CMake: `make run` and `make test` are the quick start.
BUILD ?= build
ASAN_BUILD ?= build-asan
WIN_BUILD ?= build-win
JOBS ?= $(shell nproc)
EXAMPLE ?= examples/family.db
CMAKE_FLAGS ?=

.PHONY: all build run test asan windows wine bench bench-relops clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DDDB_WERROR=ON $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

# Builds ddb, runs it on an example database and shows what it wrote.
run: build
	$(BUILD)/ddb $(EXAMPLE) $(BUILD)/example.out.db </dev/null
	@cat $(BUILD)/example.out.db

# Builds everything and runs every test.
test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS)

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DDDB_SANITIZE=ON -DDDB_WERROR=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS)

# ddb.exe for 64-bit Windows, cross-built with Debian's mingw-w64 and linked statically.
windows:
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DDDB_WERROR=ON -DDDB_TESTS=OFF
	cmake --build $(WIN_BUILD) -j$(JOBS)

# The whole-program cases and the Windows cases, run on ddb.exe through wine.
wine: windows
	tests/wine/run.sh $(WIN_BUILD)

# Row-operation benchmarks at growing sizes.
bench-relops: build
	$(BUILD)/bench/relops_bench

# ddb against sqlite3 and DuckDB doing the same work on generated databases, with a table of
# the times, ratios, memories and derived row counts. SCALES="10000 10000000", REPEATS=5,
# ONLY=filters, PEERS=duckdb and SQLITE_MAX=1000000 (skip sqlite3 above it) choose what runs.
bench: build
	python3 bench/e2e.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WIN_BUILD)
