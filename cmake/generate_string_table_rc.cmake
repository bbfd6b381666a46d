# Writes the STRINGTABLE resource of ZAVOZI95.DLL from the library's one
# source of message texts (resources/message_table.h), which the Linux build
# compiles into zor_string_table.
#   cmake -DTABLE=resources/message_table.h -DOUTPUT=string_table.rc -P generate_string_table_rc.cmake
# Read whole and without the macro's line continuations: a backslash at the
# end of an element would escape the separator of a CMake list.
file(READ "${TABLE}" text)
string(REGEX REPLACE "\\\\\n" "\n" text "${text}")
string(REGEX MATCHALL "\n *X\\([^\n]*" lines "${text}")
set(rc "// Generated from resources/message_table.h by cmake/generate_string_table_rc.cmake: do not edit.\n")
string(APPEND rc "STRINGTABLE\nBEGIN\n")
set(count 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^\n *X\\(([A-Z_0-9]+), *([0-9]+), *\"([^\"\\\\]*)\"\\) *\\\\?$")
    message(FATAL_ERROR "${TABLE}: not an entry of one line with a plain text: ${line}")
  endif()
  string(APPEND rc "  ${CMAKE_MATCH_2}, \"${CMAKE_MATCH_3}\"\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${TABLE}: no entries")
endif()
string(APPEND rc "END\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL rc)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${rc}")
