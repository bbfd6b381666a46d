# Writes the module-definition file of ZAVOZI95.DLL from the ordinal tables
# of the public header, so the ordinals live in one place.
#   cmake -DHEADER=include/zavozi95.h -DOUTPUT=ZAVOZI95.def -P generate_def.cmake
#
# Every export is __stdcall on 32-bit Windows, so its symbol carries the
# bytes of its arguments (_ZORAlloc@8); every argument of the interface is
# 32 bits wide, so that is 4 times the parameters of its prototype. The
# linker checks the figure: an export whose decorated name is wrong is not
# found. Interface exports are NONAME except 101; zorx_* keep their names.
file(READ "${HEADER}" header)

function(table_entries macro out)
  string(REGEX MATCH "#define ${macro}\\(X\\)[^\n]*\n(([^\n]*\\\\\n)*[^\n]*)" block "${header}")
  if(NOT block)
    message(FATAL_ERROR "${HEADER}: no ${macro} table")
  endif()
  string(REGEX MATCHALL "X\\([0-9]+, *[A-Za-z_0-9]+\\)" entries "${block}")
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

function(argument_bytes name out)
  string(REGEX MATCH "ZORAPI ${name}\\(([^)]*)\\);" prototype "${header}")
  if(NOT prototype)
    message(FATAL_ERROR "${HEADER}: no prototype of ${name}")
  endif()
  set(parameters "${CMAKE_MATCH_1}")
  string(STRIP "${parameters}" parameters)
  if(parameters STREQUAL "void")
    set(${out} 0 PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCHALL "," commas "${parameters}")
  list(LENGTH commas count)
  math(EXPR bytes "(${count} + 1) * 4")
  set(${out} ${bytes} PARENT_SCOPE)
endfunction()

set(lines "; Generated from include/zavozi95.h by cmake/generate_def.cmake: do not edit.\n")
string(APPEND lines "LIBRARY ZAVOZI95.DLL\nEXPORTS\n")
foreach(macro ZOR_EXPORTS ZORX_EXPORTS)
  table_entries(${macro} entries)
  list(LENGTH entries count)
  string(REPLACE "EXPORTS" "EXPORT_COUNT" count_macro ${macro})
  string(REGEX MATCH "#define ${count_macro} ([0-9]+)" counted "${header}")
  if(NOT counted OR NOT count EQUAL CMAKE_MATCH_1)
    message(FATAL_ERROR "${HEADER}: ${macro} holds ${count} entries, its count says otherwise")
  endif()
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "X\\(([0-9]+), *([A-Za-z_0-9]+)\\)" _ "${entry}")
    set(ordinal ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    argument_bytes(${name} bytes)
    if(macro STREQUAL "ZOR_EXPORTS" AND NOT ordinal EQUAL 101)
      string(APPEND lines "  ${name}@${bytes} @${ordinal} NONAME\n")
    else()
      string(APPEND lines "  ${name}@${bytes} @${ordinal}\n")
    endif()
  endforeach()
endforeach()
# The library's own texts as the Linux build exports them, for hosts that
# read the table directly; Win32 message lookups use the STRINGTABLE.
string(APPEND lines "  zor_string_table @301 DATA\n")

# Rewritten only when it changes, so the DLL is not relinked for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL lines)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${lines}")
