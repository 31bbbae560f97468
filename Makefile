# The front door. Every target installs the Debian packages it needs when they are
# missing, then configures and builds from nothing if it has to.
#
#   make build   (default) the tool and the world tool: build/bin/meeting-audio, build/bin/macsim
#   make all     everything of the default build: the tool, the world tool, the tests and
#                the benchmarks
#   make test    the whole suite: default build, then AddressSanitizer+UBSan and
#                ThreadSanitizer builds, and the fuzz targets for a short bounded run
#   make demo    a simulated meeting, driven from the parent app's side
#   make bench   the benchmarks, as a table

.PHONY: build all test demo bench deps deps-demo deps-bench clean

# cmake's own makefiles run make again; its "Entering directory" lines say nothing here.
MAKEFLAGS += --no-print-directory

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DMEETING_AUDIO_WERROR=ON

BUILD_PACKAGES = cmake make g++ clang pkg-config nodejs libgtest-dev libgmock-dev libbenchmark-dev \
                 libsoxr-dev libsonic-dev nlohmann-json3-dev libplist-dev libblocksruntime-dev libclang-rt-14-dev
DEMO_PACKAGES = espeak-ng sox nodejs imagemagick fonts-dejavu-core
BENCH_PACKAGES = sox time

# The world tool brings what it installs into worlds: the stand-in app and privacy framework.
build: deps
	cmake --preset default $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target meeting-audio macsim

all: deps
	cmake --preset default $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: all
	cd build && ctest -j $(JOBS) --output-on-failure --timeout 600
	cmake --preset fuzz $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_frames fuzz_arguments
	cd build-fuzz && ctest -L fuzz --output-on-failure
	cmake --preset asan $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest -j $(JOBS) -LE slow --output-on-failure --timeout 600
	cmake --preset tsan $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest -j $(JOBS) -LE slow --output-on-failure --timeout 600

# Only what the demo runs: the tool, the world tool, the stand-in app and privacy framework.
DEMO_TARGETS = meeting-audio macsim macsim-app macsim_tcc

# The build's own output goes to a log, shown only when it fails, so that the demo's
# output is what a person reads.
DEMO_BUILD_LOG = build/make-demo.log

demo: deps deps-demo
	@echo "Building the tool and the world tool (a few minutes from a fresh clone; log in $(DEMO_BUILD_LOG))"
	@mkdir -p build
	@{ cmake --preset default $(CMAKE_FLAGS) && cmake --build build -j $(JOBS) --target $(DEMO_TARGETS); } \
	  >$(DEMO_BUILD_LOG) 2>&1 || { tail -n 40 $(DEMO_BUILD_LOG); echo "make demo: the build failed; the whole log is in $(DEMO_BUILD_LOG)"; exit 1; }
	@scripts/demo.sh

bench: all deps-bench
	scripts/bench.sh

deps:
	@scripts/apt-ensure.sh $(BUILD_PACKAGES)

deps-demo:
	@scripts/apt-ensure.sh $(DEMO_PACKAGES)

deps-bench:
	@scripts/apt-ensure.sh $(BENCH_PACKAGES)

clean:
	rm -rf build build-asan build-tsan build-fuzz
