# The Mac build, checked on Linux: configures the tree with the Apple toolchain
# (apple-check.cmake) for one architecture, shows that the configure looked for no
# Debian package, then compiles every source the Mac build compiles, with exactly the
# flags that configure gave it (from compile_commands.json), as -fsyntax-only:
# platform/mac as Objective-C++ with ARC, src/ and the first-run check as plain C++,
# all with -Wunguarded-availability-new and -Werror.
#
#   cmake -DARCH=arm64 -DSOURCE_DIR=<tree> -DBINARY_DIR=<scratch dir> -P cmake/apple_compile_check.cmake
#
# What this catches and what it cannot: docs/macos-backend.md, "The compile check".
foreach(variable ARCH SOURCE_DIR BINARY_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "apple_compile_check.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${BINARY_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G "Unix Makefiles"
          --toolchain ${SOURCE_DIR}/cmake/apple-check.cmake -DMEETING_AUDIO_APPLE_ARCH=${ARCH}
          -DCMAKE_BUILD_TYPE=Release -DMEETING_AUDIO_WERROR=ON
  RESULT_VARIABLE configured OUTPUT_VARIABLE configure_output ERROR_VARIABLE configure_output)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "The Mac configure failed for ${ARCH}:\n${configure_output}")
endif()

# A Mac has none of the stand-in's packages: the configure must not have looked for them
# (a cache entry for any of them means it did). GoogleTest is looked for, as a Mac may
# have it, and must not have been found outside the SDK.
file(STRINGS ${BINARY_DIR}/CMakeCache.txt cache)
foreach(line IN LISTS cache)
  if(line MATCHES "^(PKG_CONFIG|SOXR|PLIST|SONIC|BLOCKS_RUNTIME|nlohmann_json|benchmark)[A-Za-z_]*[:=]")
    message(FATAL_ERROR "The Mac configure looked for a package only the stand-in needs: ${line}")
  endif()
  if(line MATCHES "^[A-Za-z_]+_DIR:PATH=(.*)$" AND NOT CMAKE_MATCH_1 MATCHES "NOTFOUND$")
    message(FATAL_ERROR "The Mac configure found a package outside the SDK: ${line}")
  endif()
  if(line MATCHES "^MEETING_AUDIO_PLATFORM:STRING=(.*)$" AND NOT CMAKE_MATCH_1 STREQUAL "mac")
    message(FATAL_ERROR "The Apple toolchain did not choose the mac platform: ${line}")
  endif()
endforeach()

file(READ ${BINARY_DIR}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(failed "")
set(checked 0)
foreach(index RANGE ${last})
  string(JSON command GET "${commands}" ${index} command)
  string(JSON file GET "${commands}" ${index} file)
  string(JSON directory GET "${commands}" ${index} directory)
  separate_arguments(arguments UNIX_COMMAND "${command}")
  # Compile without writing anything: drop the output and -c, check syntax only.
  list(FIND arguments "-o" output)
  if(output GREATER_EQUAL 0)
    list(REMOVE_AT arguments ${output})
    list(REMOVE_AT arguments ${output})
  endif()
  list(REMOVE_ITEM arguments "-c")
  execute_process(COMMAND ${arguments} -fsyntax-only -Wunguarded-availability-new
                  WORKING_DIRECTORY ${directory}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  math(EXPR checked "${checked} + 1")
  if(NOT result EQUAL 0 OR NOT output STREQUAL "")
    file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
    list(APPEND failed ${name})
    message("${output}")
  endif()
endforeach()

if(failed)
  list(JOIN failed "\n  " names)
  message(FATAL_ERROR "The Mac build does not compile for ${ARCH}:\n  ${names}")
endif()
message(STATUS "The Mac build compiles for ${ARCH}: ${checked} sources")
