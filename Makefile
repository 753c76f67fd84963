# Thin wrapper over CMake: `make run` and `make test` are the quick start.
BUILD ?= build
ASAN_BUILD ?= build-asan
WIN_BUILD ?= build-win
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
EXAMPLE ?= examples/family.db
CMAKE_FLAGS ?=
# Warnings stop the build only where asked: a newer compiler's new warning should not stop a
# newcomer's first `make run`. CI sets WERROR=ON; `make asan` and `make windows` always do.
WERROR ?= OFF

CONFIGURE = -DCMAKE_BUILD_TYPE=Release -DDDB_WERROR=$(WERROR) $(CMAKE_FLAGS)

.PHONY: all build run test asan windows wine bench bench-relops clean FORCE

all: build

# The flags of the last configure, one word a line. The file changes only when they do, and
# then the build directory is configured afresh, so that a flag left out is dropped too.
$(BUILD)/configure.flags: FORCE
	@mkdir -p $(BUILD)
	@printf '%s\n' $(CONFIGURE) >$@.new
	@if cmp -s $@.new $@; then rm $@.new; else mv $@.new $@; fi

$(BUILD)/CMakeCache.txt: $(BUILD)/configure.flags
	rm -f $@
	cmake -S . -B $(BUILD) $(CONFIGURE) || { rm -f $<; exit 1; }
	touch $@

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

# Builds ddb alone, runs it on an example database and shows what it wrote.
run: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS) --target ddb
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
	rm -rf $(BUILD) $(ASAN_BUILD) $(WIN_BUILD) $(FUZZ_BUILD)
