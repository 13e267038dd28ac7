# The two commands of the README: `make run` and `make test`. Everything else is a helper.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
REL_DIR := build/release
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan
FUZZ_TIME ?= 60
FUZZ_QUICK_RUNS ?= 5000
FUZZ_QUICK_SEED ?= 1
FUZZ_QUICK_TIME ?= 20
CMAKE_GEN := -G Ninja

.PHONY: deps test run build tsan tsan-build release release-config bench fuzz fuzz-quick format clean crds \
  image

deps:
	@scripts/install-deps

# Sanitized build (ASan + UBSan) with warnings as errors; runs every test. clang at -O0 -g1 compiles
# the tree in well under half the time of g++ at -O1 -g, with the same sanitizer findings.
# A tree configured earlier with another compiler is configured afresh: changing the compiler of a
# configured tree makes CMake drop its cache and every other option given with the change.
build: deps
	@if [ -f $(TEST_DIR)/CMakeCache.txt ] && \
	  ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\?clang++$$' $(TEST_DIR)/CMakeCache.txt; then \
	  echo "build: $(TEST_DIR) was configured with another compiler; configuring it again" >&2; \
	  rm -rf $(TEST_DIR)/CMakeCache.txt $(TEST_DIR)/CMakeFiles; \
	fi
	@cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
	  -DTESSALY_SANITIZE=ON -DTESSALY_WERROR=ON -DTESSALY_COMPILE_TIMES=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)

# Every test of the sanitized build. The end-to-end tests run the release-built tessaly and
# localapi (E2E_TESSALY_BINARY and E2E_LOCALAPI_BINARY, tests/e2e/e2e_fixture.h): the program as it
# ships allocates through the workers' caches of freed blocks (base/memory), which the sanitized
# programs leave out for the sanitizer's allocator, and a second run of the end-to-end tests against
# the sanitized programs would not fit CI's time on two cores (`ctest -L e2e` in build/test runs
# them so). A test that fails is run once more before the run counts it failed: the end-to-end
# tests that kill and restart processes against their own deadlines still fail now and then.
# scripts/run-tests names at the end the tests that passed only on their retry, and those over 10 s.
test: build release
	@E2E_TESSALY_BINARY=$(CURDIR)/$(REL_DIR)/cmd/tessaly/tessaly \
	  E2E_LOCALAPI_BINARY=$(CURDIR)/$(REL_DIR)/kube/localapi/localapi \
	  scripts/run-tests $(TEST_DIR) --jobs $(JOBS)

TSAN_TEST_DIRS := kube controllers reconciler companion
# ThreadSanitizer build of the tests of the Kubernetes layer and the controllers (target
# `threads_tests`: the tests under TSAN_TEST_DIRS), run as `make test` runs its tests.
# At -O1: at -O0 every instrumented access is one more call and the tests' own deadlines suffer.
# Races inside outside libraries are suppressed in cmake/tsan.supp, each with its reason.
tsan-build: deps
	@cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DTESSALY_SANITIZE=thread -DTESSALY_WERROR=ON -DTESSALY_COMPILE_TIMES=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target threads_tests

tsan: tsan-build
	@status=0; for d in $(TSAN_TEST_DIRS); do \
	  TSAN_OPTIONS="suppressions=$(CURDIR)/cmake/tsan.supp second_deadlock_stack=1" \
	    scripts/run-tests $(TSAN_DIR)/$$d --jobs $(JOBS) || status=1; \
	done; exit $$status

# Plain optimised build for the local run and the benchmarks; only the programs are built. Warnings
# are errors here too.
release-config: deps
	@cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTESSALY_BENCH=ON \
	  -DTESSALY_WERROR=ON >/dev/null

release: release-config
	@cmake --build $(REL_DIR) -j $(JOBS) --target tessaly localapi

# tessaly in the foreground against the local API server with the CRDs and samples applied.
run: release
	@scripts/run-local $(REL_DIR)

bench: release-config
	@cmake --build $(REL_DIR) -j $(JOBS) --target bench/all
	@for b in $(REL_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# libFuzzer targets (clang, ASan + UBSan, every library instrumented for coverage) run for FUZZ_TIME
# seconds each over the seeds in fuzz/corpus/<name>; what they find new is kept in
# build/fuzz/corpus/<name>, outside the tree. The test build links the same targets against its
# own libraries (fuzz/CMakeLists.txt): `make test` runs each over its seeds once, `make fuzz-quick`
# (CI does) mutates the seeds into FUZZ_QUICK_RUNS inputs per target from the fixed seed
# FUZZ_QUICK_SEED, so that the same tree gives CI the same result every time (within
# FUZZ_QUICK_TIME seconds at most), keeping what it finds in build/test/fuzz/corpus/<name>.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTESSALY_TESTS=OFF -DTESSALY_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@for f in $(FUZZ_DIR)/fuzz/*_fuzz; do \
	  name=$$(basename $$f _fuzz); mkdir -p $(FUZZ_DIR)/corpus/$$name; \
	  echo "fuzz: $$name for $(FUZZ_TIME)s"; \
	  $$f -max_total_time=$(FUZZ_TIME) -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/$$name- \
	    $(FUZZ_DIR)/corpus/$$name fuzz/corpus/$$name || exit 1; \
	done

fuzz-quick: build
	@for f in $(TEST_DIR)/fuzz/*_fuzz; do \
	  name=$$(basename $$f _fuzz); mkdir -p $(TEST_DIR)/fuzz/corpus/$$name; \
	  echo "fuzz-quick: $$name, $(FUZZ_QUICK_RUNS) runs (log in $(TEST_DIR)/fuzz/$$name.log)"; \
	  if ! $$f -seed=$(FUZZ_QUICK_SEED) -runs=$(FUZZ_QUICK_RUNS) -max_total_time=$(FUZZ_QUICK_TIME) \
	      -print_final_stats=1 \
	      -artifact_prefix=$(TEST_DIR)/fuzz/$$name- $(TEST_DIR)/fuzz/corpus/$$name fuzz/corpus/$$name \
	      >$(TEST_DIR)/fuzz/$$name.log 2>&1; then \
	    tail -n 60 $(TEST_DIR)/fuzz/$$name.log; exit 1; \
	  fi; \
	  grep '^stat::\(number_of_executed_units\|new_units_added\)' $(TEST_DIR)/fuzz/$$name.log; \
	done

# deploy/crds written again from the records' field tables (tests/deploy fails while they differ).
crds: release-config
	@cmake --build $(REL_DIR) -j $(JOBS) --target crdgen
	@$(REL_DIR)/cmd/crdgen/crdgen deploy/crds

# The container image of the Dockerfile, tagged with the image deploy/30-deployment.yaml names
# (IMAGE=... tags it otherwise, e.g. for your registry). DOCKER names the client to build with.
DOCKER ?= docker
IMAGE ?= $(shell sed -n 's/^ *image: *//p' deploy/30-deployment.yaml | head -n 1)

image:
	@if ! command -v $(DOCKER) >/dev/null 2>&1; then \
	  echo "image: no '$(DOCKER)' command to build with: install a container engine (or name its" \
	    "client with DOCKER=...)" >&2; \
	  exit 1; \
	fi
	@$(DOCKER) build -t $(IMAGE) .

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
