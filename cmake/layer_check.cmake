# The floors of the library, checked at every configure: code above
# platform/ and pagelode/ includes no header but the C and C++ standard
# library's (the system is reached through platform/ and pagelode/ only),
# and heap/ never includes from channels/ or exports/, which stand above it.
set(_layer_c_headers
  assert.h ctype.h errno.h float.h inttypes.h limits.h locale.h math.h setjmp.h signal.h
  stdalign.h stdarg.h stdbool.h stddef.h stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h wctype.h)
set(_layer_problems "")
foreach(_floor heap channels diagnostics frame exports pages resources)
  file(GLOB_RECURSE _files RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/${_floor}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${_floor}/*.h)
  foreach(_file ${_files})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${_file} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line ${_includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"].*$" "\\1\\2" _what "${_line}")
      string(SUBSTRING "${_what}" 0 1 _kind)
      string(SUBSTRING "${_what}" 1 -1 _name)
      if(_kind STREQUAL "<")
        # C++ standard headers have plain names; C ones are listed.
        if(NOT _name MATCHES "^[a-z_]+$" AND NOT _name IN_LIST _layer_c_headers)
          string(APPEND _layer_problems "\n  ${_file}: <${_name}> is a system header: reach it through platform/")
        endif()
      elseif(_floor STREQUAL "heap" AND _name MATCHES "^(channels|exports)/")
        string(APPEND _layer_problems "\n  ${_file}: \"${_name}\" climbs above heap/")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_layer_problems)
  message(FATAL_ERROR "The layering of the sources is broken:${_layer_problems}")
endif()
