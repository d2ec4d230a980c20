JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build test asan tsan thread-safety bench demo clean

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

# ThreadSanitizer over the suites where our own threads meet; each suppressed
# report is named with its reason in tests/tsan.supp.
tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTARROW_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" ctest -j $(JOBS) --output-on-failure

# Clang's thread-safety analysis of the lock annotations, syntax only.
thread-safety: deps
	JOBS=$(JOBS) scripts/thread_safety.sh

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTARROW_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

demo: deps build
	@scripts/demo.sh

clean:
	rm -rf build build-asan build-tsan build-bench
