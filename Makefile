JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build test asan bench demo clean

deps:
	@scripts/deps.sh

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

test: deps build
	cd build && ctest -j $(JOBS) --output-on-failure

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTARROW_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) --output-on-failure

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTARROW_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

demo: deps build
	@scripts/demo.sh

clean:
	rm -rf build build-asan build-bench
