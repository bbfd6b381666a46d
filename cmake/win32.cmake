# The Win32 build (included by the top CMakeLists.txt when the toolchain is
# cmake/toolchain-i686-w64-mingw32.cmake): ZAVOZI95.DLL with every export by
# ordinal from a module-definition file generated from the header, its
# message texts as a STRINGTABLE generated from resources/message_table.h,
# its import library, and the tests, run under Wine.
enable_language(RC)

# Every Windows program and DLL of the tree in one folder: the system looks
# for a program's DLLs beside it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

set(ZOR_DEF_FILE ${CMAKE_BINARY_DIR}/ZAVOZI95.def)
add_custom_command(OUTPUT ${ZOR_DEF_FILE}
  COMMAND ${CMAKE_COMMAND} -DHEADER=${PROJECT_SOURCE_DIR}/include/zavozi95.h -DOUTPUT=${ZOR_DEF_FILE}
          -P ${PROJECT_SOURCE_DIR}/cmake/generate_def.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/include/zavozi95.h ${PROJECT_SOURCE_DIR}/cmake/generate_def.cmake
  COMMENT "Generating ZAVOZI95.def from the header's ordinal tables")
set(ZOR_RC_FILE ${CMAKE_BINARY_DIR}/string_table.rc)
add_custom_command(OUTPUT ${ZOR_RC_FILE}
  COMMAND ${CMAKE_COMMAND} -DTABLE=${PROJECT_SOURCE_DIR}/resources/message_table.h -DOUTPUT=${ZOR_RC_FILE}
          -P ${PROJECT_SOURCE_DIR}/cmake/generate_string_table_rc.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/message_table.h ${PROJECT_SOURCE_DIR}/cmake/generate_string_table_rc.cmake
  COMMENT "Generating the STRINGTABLE from resources/message_table.h")
add_custom_target(zavozi95_generated DEPENDS ${ZOR_DEF_FILE} ${ZOR_RC_FILE})

add_library(zavozi95_objects OBJECT ${ZAVOZI95_SOURCES})
target_include_directories(zavozi95_objects PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_compile_options(zavozi95_objects PRIVATE ${ZAVOZI95_WARNINGS} ${ZAVOZI95_LIBRARY_WARNINGS})

# The DLL: exports as the .def gives them (decorated __stdcall names, all but
# 101 NONAME); --kill-at drops the decoration from the one name the export
# table keeps, so a host asks for "ZORVersion".
add_library(zavozi95 SHARED $<TARGET_OBJECTS:zavozi95_objects> ${ZOR_RC_FILE})
add_dependencies(zavozi95 zavozi95_generated)
target_include_directories(zavozi95 PUBLIC ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(zavozi95 PRIVATE advapi32 user32)
target_link_options(zavozi95 PRIVATE ${ZOR_DEF_FILE} -Wl,--kill-at -Wl,--no-undefined)
# The linker's own import library would bind the undecorated names, which a
# C caller of a __stdcall function never asks for: it is set aside, and the
# import library is made by dlltool from the .def, keeping each decorated
# name and binding it to its ordinal (or, for 101 and zorx_*, to its name).
set(ZOR_IMPORT_LIBRARY ${CMAKE_BINARY_DIR}/lib/ZAVOZI95.lib)
set_target_properties(zavozi95 PROPERTIES
  OUTPUT_NAME ZAVOZI95 PREFIX "" SUFFIX ".DLL"
  IMPORT_PREFIX "" IMPORT_SUFFIX ".linker-implib.a"
  LINK_DEPENDS ${ZOR_DEF_FILE})
add_custom_command(TARGET zavozi95 POST_BUILD
  COMMAND ${CMAKE_DLLTOOL} -k -d ${ZOR_DEF_FILE} -D ZAVOZI95.DLL -l ${ZOR_IMPORT_LIBRARY}
  COMMENT "Making the import library ZAVOZI95.lib")

# The test library: the same sources with the test hooks, every symbol
# exported (with its decoration), so tests can drive internal routines; it
# carries the string table too, since its own module is "ZAVOZI95" to it.
add_library(zavozi95_internal SHARED ${ZAVOZI95_SOURCES} ${ZOR_RC_FILE})
add_dependencies(zavozi95_internal zavozi95_generated)
target_include_directories(zavozi95_internal PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_compile_options(zavozi95_internal PRIVATE ${ZAVOZI95_WARNINGS} ${ZAVOZI95_LIBRARY_WARNINGS})
# PUBLIC, as on Linux: tests must see the definitions the library was built with.
target_compile_definitions(zavozi95_internal PUBLIC ZAVOZI95_TEST_HOOKS)
target_link_libraries(zavozi95_internal PUBLIC advapi32 user32)
target_sources(zavozi95_internal PRIVATE ${ZAVOZI95_CHECKER_SOURCES})
target_link_options(zavozi95_internal PRIVATE -Wl,--export-all-symbols
  -Wl,--exclude-libs,libgcc.a:libgcc_eh.a:libstdc++.a:libwinpthread.a:libmingwex.a:libmingw32.a)

if(ZAVOZI95_TESTS)
  enable_testing()
  add_subdirectory(tests/win32)
endif()
