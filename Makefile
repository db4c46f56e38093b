# The two commands of the README: `make demo` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: setup demo test test-asan test-tsan test-windows bench fuzz-smoke build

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

# The Windows build (mingw-w64) and its tests under Wine; the packages come from setup.sh.
WINDOWS_PACKAGES = g++-mingw-w64-x86-64-posix wine64 wine libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
test-windows:
	@scripts/setup.sh $(WINDOWS_PACKAGES)
	cmake --preset mingw >/dev/null
	cmake --build --preset mingw -j $(JOBS)
	ctest --preset mingw -j $(JOBS)

bench: setup
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	@for b in build/bench/bench/bench_*; do echo "== $$b"; $$b; done
