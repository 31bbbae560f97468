# A toolchain that configures the tree as a Mac would, on Linux, for the compile check
# (apple_compile_check.cmake): CMake believes it builds for macOS, with clang for an
# Apple target, the SDK replaced by the declarations in tests/apple/MacOSX.sdk and the
# C++ library by LLVM's libc++ headers (Debian's libc++-14-dev). Nothing outside that
# SDK is searched for packages, libraries or headers, so a find_package of anything the
# Mac build does not have fails here as it would on a Mac.
#
#   cmake -S . -B build-apple-arm64 --toolchain cmake/apple-check.cmake -DMEETING_AUDIO_APPLE_ARCH=arm64
#
# Only compiling is possible: there is no Apple linker, so try_compile builds static
# libraries and the check compiles each source with -fsyntax-only.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT MEETING_AUDIO_APPLE_ARCH)
  set(MEETING_AUDIO_APPLE_ARCH arm64)
endif()
# try_compile projects see the same architecture.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MEETING_AUDIO_APPLE_ARCH)
set(CMAKE_SYSTEM_PROCESSOR ${MEETING_AUDIO_APPLE_ARCH})
set(CMAKE_OSX_ARCHITECTURES ${MEETING_AUDIO_APPLE_ARCH} CACHE STRING "")
set(CMAKE_OSX_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../tests/apple/MacOSX.sdk CACHE PATH "")

# The clang of LLVM's own directory finds libc++ beside itself (../include/c++/v1), as
# Xcode's clang does.
find_program(MEETING_AUDIO_APPLE_CLANG NAMES clang++ PATHS /usr/lib/llvm-14/bin NO_DEFAULT_PATH REQUIRED)
get_filename_component(llvm_bin ${MEETING_AUDIO_APPLE_CLANG} DIRECTORY)
set(CMAKE_C_COMPILER ${llvm_bin}/clang)
set(CMAKE_CXX_COMPILER ${llvm_bin}/clang++)
set(CMAKE_OBJCXX_COMPILER ${llvm_bin}/clang++)
set(CMAKE_AR ${llvm_bin}/llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${llvm_bin}/llvm-ranlib CACHE FILEPATH "")
# CMake wants the Mach-O tools of a Mac toolchain; nothing is linked here.
set(CMAKE_INSTALL_NAME_TOOL ${llvm_bin}/llvm-install-name-tool CACHE FILEPATH "")
set(triple ${MEETING_AUDIO_APPLE_ARCH}-apple-macos)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_OBJCXX_COMPILER_TARGET ${triple})
# libc++ with a Mac's build configuration (tests/apple/libcxx/__config_site).
set(libcxx_config ${CMAKE_CURRENT_LIST_DIR}/../tests/apple/libcxx)
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ -isystem ${libcxx_config}")
set(CMAKE_OBJCXX_FLAGS_INIT "-stdlib=libc++ -isystem ${libcxx_config}")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Search the SDK only.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_OSX_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
