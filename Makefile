# The two commands of the README: `make run` and `make test`. Everything else is a helper.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
REL_DIR := build/release
CMAKE_GEN := -G Ninja

.PHONY: deps test run build release bench fuzz format clean

deps:
	@scripts/install-deps

# Sanitized build (ASan + UBSan) with warnings as errors; runs every test.
build: deps
	@cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DTESSALY_SANITIZE=ON -DTESSALY_WERROR=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

test: build
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# Plain optimised build for the local run and the benchmarks.
release: deps
	@cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTESSALY_TESTS=OFF \
	  -DTESSALY_BENCH=ON >/dev/null
	@cmake --build $(REL_DIR) -j $(JOBS)

run: release
	@$(REL_DIR)/cmd/tessaly/tessaly --help

bench: release
	@for b in $(REL_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
