# The front door. Every target installs the Debian packages it needs when they are
# missing, then configures and builds from nothing if it has to.
#
#   make build   (default) the tool and the world tool: build/bin/meeting-audio, build/bin/macsim
#   make all     everything of the default build: the tool, the world tool, the tests and
#                the benchmarks
#   make test    the whole suite: default build (with the Mac compile check) and the Linux
#                backend's tests, then AddressSanitizer+UBSan and ThreadSanitizer builds,
#                and the fuzz targets for a short bounded run
#   make apple-check  only the Mac compile check: the tree configured with an Apple
#                toolchain and compiled for arm64 and x86_64 (about a minute)
#   make demo    a simulated meeting, driven from the parent app's side, then the Linux
#                tool on a private PipeWire server with real players
#   make bench   the benchmarks, as a table
#   make bench-linux  the Linux tool on a private PipeWire server beside pw-record, parec
#                and paplay, as a table
#   make linux   the real Linux tool, build-linux/bin/meeting-audio, and its tests against
#                private sound servers (build-linux/), run by make test too

.PHONY: build all test apple-check demo bench bench-linux linux deps deps-demo deps-bench deps-linux clean

# cmake's own makefiles run make again; its "Entering directory" lines say nothing here.
MAKEFLAGS += --no-print-directory

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DMEETING_AUDIO_WERROR=ON

BUILD_PACKAGES = cmake make g++ clang pkg-config nodejs libgtest-dev libgmock-dev libbenchmark-dev \
                 libsoxr-dev libsonic-dev nlohmann-json3-dev libplist-dev libblocksruntime-dev libclang-rt-14-dev \
                 libc++-14-dev llvm-14
DEMO_PACKAGES = espeak-ng sox nodejs imagemagick fonts-dejavu-core
# The Linux backend and the private sound servers its tests start, with real players.
LINUX_PACKAGES = libpipewire-0.3-dev libpulse-dev pipewire pipewire-bin wireplumber pipewire-pulse \
                 pulseaudio pulseaudio-utils sox espeak-ng util-linux
BENCH_PACKAGES = sox time

# The world tool brings what it installs into worlds: the stand-in app and privacy framework.
build: deps
	cmake --preset default $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target meeting-audio macsim

all: deps
	cmake --preset default $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: all linux
	cd build && ctest -j $(JOBS) --output-on-failure --timeout 600
	cd build-linux && ctest -j $(JOBS) --output-on-failure --timeout 600
	cmake --preset fuzz $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_frames fuzz_arguments
	cd build-fuzz && ctest -L fuzz --output-on-failure
	cmake --preset asan $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest -j $(JOBS) -LE slow --output-on-failure --timeout 600
	cmake --preset tsan $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest -j $(JOBS) -LE slow --output-on-failure --timeout 600

apple-check: deps
	for arch in arm64 x86_64; do \
	  cmake -DARCH=$$arch -DSOURCE_DIR=$(CURDIR) -DBINARY_DIR=$(CURDIR)/build-apple-$$arch \
	        -P cmake/apple_compile_check.cmake || exit 1; \
	done

# Only what the demo runs: the tool, the world tool, the stand-in app and privacy framework.
DEMO_TARGETS = meeting-audio macsim macsim-app macsim_tcc

# The build's own output goes to a log, shown only when it fails, so that the demo's
# output is what a person reads.
DEMO_BUILD_LOG = build/make-demo.log
DEMO_LINUX_BUILD_LOG = build-linux/make-demo.log

demo: deps deps-demo deps-linux
	@echo "Building the tool and the world tool (a few minutes from a fresh clone; log in $(DEMO_BUILD_LOG))"
	@mkdir -p build
	@{ cmake --preset default $(CMAKE_FLAGS) && cmake --build build -j $(JOBS) --target $(DEMO_TARGETS); } \
	  >$(DEMO_BUILD_LOG) 2>&1 || { tail -n 40 $(DEMO_BUILD_LOG); echo "make demo: the build failed; the whole log is in $(DEMO_BUILD_LOG)"; exit 1; }
	@echo "Building the Linux tool (log in $(DEMO_LINUX_BUILD_LOG))"
	@mkdir -p build-linux
	@{ cmake --preset linux $(CMAKE_FLAGS) && cmake --build build-linux -j $(JOBS) --target meeting-audio; } \
	  >$(DEMO_LINUX_BUILD_LOG) 2>&1 || { tail -n 40 $(DEMO_LINUX_BUILD_LOG); echo "make demo: the Linux build failed; the whole log is in $(DEMO_LINUX_BUILD_LOG)"; exit 1; }
	@scripts/demo.sh
	@scripts/demo-linux.sh

# The real Linux tool and its tests against private sound servers (build-linux/).
linux: deps deps-linux
	cmake --preset linux $(CMAKE_FLAGS)
	cmake --build build-linux -j $(JOBS)

bench: all deps-bench
	scripts/bench.sh

bench-linux: linux
	scripts/bench-linux.sh

# A Mac builds with Xcode's command-line tools and CMake alone (README: the mac preset);
# only Linux installs packages.
deps:
	@if [ "$$(uname -s)" != Darwin ]; then scripts/apt-ensure.sh $(BUILD_PACKAGES); fi

deps-demo:
	@scripts/apt-ensure.sh $(DEMO_PACKAGES)

deps-bench:
	@scripts/apt-ensure.sh $(BENCH_PACKAGES)

deps-linux:
	@scripts/apt-ensure.sh $(LINUX_PACKAGES)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-linux build-apple-arm64 build-apple-x86_64
