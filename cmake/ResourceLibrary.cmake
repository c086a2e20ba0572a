# nox_resource_library(<target> TABLE <file> LANGUAGE <id> OUTPUT_NAME <name>
#                      OUTPUT_DIRECTORY <dir>): a resource library (the
# resource-only DLL of a program) generated from a table. The library exports
# NoxResourceLookup (Native/Platform/ResourceModule.h) and nothing else.
#
# The table has one resource per line, blank lines and lines starting with #
# ignored:
#   string <id> <text>     the rest of the line, UTF-8; \n stands for a line break
#   bitmap <id> <file>     the file's bytes (a path relative to the table)
#   icon <id> <file>
# LANGUAGE is the library's language id (decimal).
function(nox_resource_library target)
  cmake_parse_arguments(R "" "TABLE;LANGUAGE;OUTPUT_NAME;OUTPUT_DIRECTORY" "" ${ARGN})
  get_filename_component(table ${R_TABLE} ABSOLUTE)
  get_filename_component(table_dir ${table} DIRECTORY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} lines ENCODING UTF-8)
  set(arrays "")
  set(entries "")
  set(n 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT line MATCHES "^(string|bitmap|icon)[ \t]+([0-9]+)[ \t]+(.*)$")
      message(FATAL_ERROR "${table}: a line that is no resource: ${line}")
    endif()
    set(kind ${CMAKE_MATCH_1})
    set(id ${CMAKE_MATCH_2})
    set(value "${CMAKE_MATCH_3}")
    if(kind STREQUAL "string")
      string(REPLACE "\\n" "\n" value "${value}")
      string(HEX "${value}" hex)
      set(code 1)
    else()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table_dir}/${value})
      file(READ ${table_dir}/${value} hex HEX)
      if(kind STREQUAL "bitmap")
        set(code 2)
      else()
        set(code 3)
      endif()
    endif()
    string(LENGTH "${hex}" chars)
    math(EXPR size "${chars} / 2")
    string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char r${n}[] = {${bytes}0};\n")
    string(APPEND entries "    {${code}, ${id}, r${n}, ${size}},\n")
    math(EXPR n "${n} + 1")
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT [[
// Generated from @table@: do not edit.
#include <cstddef>

namespace {
@arrays@
struct Entry {
    unsigned kind;
    unsigned id;
    const unsigned char* data;
    size_t size;
};
const Entry kEntries[] = {
@entries@    {0, 0, nullptr, 0},
};
}  // namespace

extern "C" __attribute__((visibility("default"))) int NoxResourceLookup(unsigned kind, unsigned id, const void** data,
                                                                        size_t* size) {
    if (!data || !size) return 0;
    if (kind == 0) {
        *data = nullptr;
        *size = @R_LANGUAGE@;
        return 1;
    }
    for (const Entry& e : kEntries) {
        if (e.kind == kind && e.id == id) {
            *data = e.data;
            *size = e.size;
            return 1;
        }
    }
    return 0;
}
]] @ONLY)
  add_library(${target} SHARED ${source})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${R_OUTPUT_NAME} LIBRARY_OUTPUT_DIRECTORY ${R_OUTPUT_DIRECTORY}
                                             CXX_VISIBILITY_PRESET hidden)
endfunction()
