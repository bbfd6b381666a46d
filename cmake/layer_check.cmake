# The floors of the library, checked at every configure (and by
# `cmake -DZOR_LAYER_SOURCE_DIR=<tree> -P cmake/layer_check.cmake`):
# - every quoted include of a part listed in cmake/layers.txt names a header
#   its row allows (the public headers, what the row lists, and for a
#   folder's row the folder itself);
# - code above platform/ and pagelode/ includes no header but the C and C++
#   standard library's: the system is reached through platform/ and pagelode/.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
if(NOT ZOR_LAYER_SOURCE_DIR)
  set(ZOR_LAYER_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZOR_LAYER_SOURCE_DIR}/cmake/layers.txt)
endif()
set(_layer_c_headers
  assert.h ctype.h errno.h float.h inttypes.h limits.h locale.h math.h setjmp.h signal.h
  stdalign.h stdarg.h stdbool.h stddef.h stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h wctype.h)
set(_layer_engine_floors heap channels diagnostics frame exports pages resources)

# The table: for each part, _layer_allow_<part> lists what it may include.
file(STRINGS ${ZOR_LAYER_SOURCE_DIR}/cmake/layers.txt _layer_rows REGEX "^[^#]")
set(_layer_parts "")
foreach(_row ${_layer_rows})
  string(REGEX REPLACE "[ \t]+" ";" _fields "${_row}")
  list(POP_FRONT _fields _part)
  list(REMOVE_ITEM _fields "-")
  list(APPEND _layer_parts ${_part})
  set(_layer_allow_${_part} ${_fields})
endforeach()

# The row that governs a file: its own, else its top folder's.
function(_layer_row_of file out)
  if(file IN_LIST _layer_parts)
    set(${out} ${file} PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "^[^/]+/" _top "${file}")
  if(_top IN_LIST _layer_parts)
    set(${out} ${_top} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(_layer_problems "")
foreach(_part ${_layer_parts})
  if(NOT _part MATCHES "/$")
    continue()
  endif()
  file(GLOB_RECURSE _files RELATIVE ${ZOR_LAYER_SOURCE_DIR} ${ZOR_LAYER_SOURCE_DIR}/${_part}*.cpp ${ZOR_LAYER_SOURCE_DIR}/${_part}*.h)
  foreach(_file ${_files})
    _layer_row_of(${_file} _row)
    string(REGEX MATCH "^[^/]+/" _top "${_file}")
    string(REGEX REPLACE "/$" "" _floor "${_top}")
    get_filename_component(_dir ${_file} DIRECTORY)
    file(STRINGS ${ZOR_LAYER_SOURCE_DIR}/${_file} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line ${_includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"].*$" "\\1\\2" _what "${_line}")
      string(SUBSTRING "${_what}" 0 1 _kind)
      string(SUBSTRING "${_what}" 1 -1 _name)
      if(_kind STREQUAL "<")
        # C++ standard headers have plain names; C ones are listed.
        if(_floor IN_LIST _layer_engine_floors AND NOT _name MATCHES "^[a-z_]+$" AND NOT _name IN_LIST _layer_c_headers)
          string(APPEND _layer_problems "\n  ${_file}: <${_name}> is a system header: reach it through platform/")
        endif()
        continue()
      endif()
      # A bare name is a public header or one beside the file.
      if(NOT _name MATCHES "/")
        if(NOT EXISTS ${ZOR_LAYER_SOURCE_DIR}/include/${_name} AND NOT EXISTS ${ZOR_LAYER_SOURCE_DIR}/${_dir}/${_name})
          string(APPEND _layer_problems "\n  ${_file}: \"${_name}\" is neither a public header nor beside it")
        endif()
        continue()
      endif()
      # A folder's files include one another; a header with a row of its own
      # stands apart from its folder and includes only what its row names.
      if(_row MATCHES "/$" AND _name MATCHES "^${_top}")
        continue()
      endif()
      set(_allowed FALSE)
      foreach(_allow ${_layer_allow_${_row}})
        if(_name STREQUAL _allow OR (_allow MATCHES "/$" AND _name MATCHES "^${_allow}"))
          set(_allowed TRUE)
          break()
        endif()
      endforeach()
      if(NOT _allowed)
        string(APPEND _layer_problems
          "\n  ${_file}: \"${_name}\" is not among what ${_row} may include (cmake/layers.txt)")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_layer_problems)
  message(FATAL_ERROR "The layering of the sources is broken:${_layer_problems}")
endif()
