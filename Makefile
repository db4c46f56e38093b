# The two commands of the README: `make demo` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: setup demo test test-asan test-tsan test-sweep test-windows test-wine-e2e package-windows bench fuzz-smoke fuzz-long build docs

setup:
	@scripts/setup.sh

build: setup
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

demo: build
	./build/default/tools/qzcfw/qzcfw demo

test: build
	ctest --preset default -j $(JOBS)

test-asan: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-tsan: setup
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The fault-injection sweep alone (every export, every failed seam call) under the sanitizers.
test-sweep: setup
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS) --target test_fault_sweep
	ctest --preset asan -j $(JOBS) -L fault_sweep

# The Windows build (mingw-w64) and its tests under Wine; the packages come from setup.sh.
# llvm makes qzwfpapi.lib (llvm-dlltool); clang and lld build the Microsoft-ABI client test.
WINDOWS_PACKAGES = g++-mingw-w64-x86-64-posix wine64 wine libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev llvm clang lld
# Every test of the Windows build, the end-to-end suite against the Wine-hosted drivers (label
# wine_e2e) with them; test-wine-e2e runs that suite alone.
test-windows:
	@scripts/setup.sh $(WINDOWS_PACKAGES)
	cmake --preset mingw >/dev/null
	cmake --build --preset mingw -j $(JOBS)
	ctest --preset mingw -j $(JOBS)

test-wine-e2e:
	@scripts/setup.sh $(WINDOWS_PACKAGES)
	cmake --preset mingw >/dev/null
	cmake --build --preset mingw -j $(JOBS)
	ctest --preset mingw -L wine_e2e

# build/mingw/qzwfpapi-<version>-win64.zip: what a Windows developer needs (README.txt inside).
package-windows:
	@scripts/setup.sh $(WINDOWS_PACKAGES)
	cmake --preset mingw >/dev/null
	cmake --build --preset mingw -j $(JOBS) --target package-windows

# build/docs/html/index.html: the reference of the public header, by Doxygen (docs/Doxyfile). A
# warning fails it: every export, record field, status and constant must be documented.
QZ_DOCS_VERSION = $(shell sed -n '/^project/s/.*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
docs:
	@scripts/setup.sh doxygen
	@mkdir -p build/docs
	QZ_VERSION=$(QZ_DOCS_VERSION) doxygen docs/Doxyfile

bench: setup
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do echo "== $$b"; $$b; done

# Each libFuzzer target for a few seconds, from its seeds in fuzz/corpus/<target without fuzz_>,
# with the options in fuzz/flags/<target without fuzz_>.flags (the slow targets: no length
# ramp, a length their realistic inputs need).
FUZZ_SECONDS ?= 10
fuzz-smoke:
	@scripts/setup.sh clang libclang-rt-14-dev
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@for f in build/fuzz/fuzz/fuzz_*; do \
	  name=$$(basename $$f); seeds=fuzz/corpus/$${name#fuzz_}; work=build/fuzz/corpus/$$name; \
	  mkdir -p $$work; [ -d $$seeds ] || seeds=; echo "== $$name"; \
	  flags=$$(cat fuzz/flags/$${name#fuzz_}.flags 2>/dev/null || true); \
	  if $$f -max_total_time=$(FUZZ_SECONDS) -runs=5000000 -timeout=5 -print_final_stats=1 $$flags $$work $$seeds \
	      >$$work.log 2>&1; then grep -E '^(Done|stat::number_of_executed_units)' $$work.log; \
	  else tail -n 40 $$work.log; exit 1; fi; \
	done

# Each libFuzzer target for FUZZ_LONG_SECONDS (10 minutes) with its dictionary
# (fuzz/dict/<target>.dict), outside CI, JOBS targets at a time (scripts/fuzz_long.sh). The inputs
# that add coverage are merged, minimised, into fuzz/corpus/<target> beside the seeds. A failing
# target does not stop the others; the run ends with a line per target (runs, corpus size, clean or
# the crashing input's path) and fails if any target did.
FUZZ_LONG_SECONDS ?= 600
fuzz-long:
	@scripts/setup.sh clang libclang-rt-14-dev
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	@JOBS=$(JOBS) FUZZ_LONG_SECONDS=$(FUZZ_LONG_SECONDS) scripts/fuzz_long.sh
