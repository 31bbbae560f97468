# The neutral core names nothing of a backend. Every file of src/ outside the backends'
# folders (src/coreaudio, src/linux) is searched for the names that belong to Core Audio
# and the Mac below it, and for includes of a backend's folder or of platform/:
#
#   cmake -DSOURCE_DIR=<tree> -P tests/seam_check.cmake
#
# The core's include root (src/ alone) already keeps platform/ out at compile time; this
# also covers comments, and the backends' folders, which that root cannot hide.
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "seam_check.cmake needs -DSOURCE_DIR=...")
endif()

set(forbidden "AudioObject|kAudio|OSStatus|CFString|mac::|proc_pid|dispatch_|#include \"platform/|#include \"src/coreaudio/|#include \"src/linux/")
file(GLOB_RECURSE sources ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
set(found "")
set(count 0)
foreach(file IN LISTS sources)
  if(file MATCHES "/src/(coreaudio|linux)/")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  file(STRINGS ${file} lines REGEX "${forbidden}")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
    string(STRIP "${line}" line)
    list(APPEND found "${name}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "The neutral core names a backend's things:\n  ${text}")
endif()
message(STATUS "The neutral core names nothing of a backend (${count} files looked at)")
