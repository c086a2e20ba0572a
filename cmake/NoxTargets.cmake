# Shared compile settings of every target of the tree.
add_library(nox_warnings INTERFACE)
target_compile_options(nox_warnings INTERFACE
  -Wall -Wextra -Werror -Wno-unused-parameter -Wshadow=local -Wno-missing-field-initializers
  # GCC 12 reports restrict overlaps inside std::string at -O2 and above that are not there.
  $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)

if(NOX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# nox_test(<name> SOURCES ... LIBS ...): one GoogleTest program, registered with CTest.
# Each test runs in its own process so cross-process helpers see a clean state.
function(nox_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT NOX_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} NoxPlatformTesting GTest::gtest GTest::gmock GTest::gtest_main nox_warnings)
  # Where tests find the scripts and files beside their sources (__FILE__ may be
  # relative to the build folder when the compiler cache rewrites paths).
  target_compile_definitions(${name} PRIVATE NOX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${name}
    DISCOVERY_TIMEOUT 60)
endfunction()

# nox_engine_library(<name> [LIBS ...]): a deliverable shared library built from every
# .cpp under its folder (tests/ excluded), and one test program per tests/*Tests.cpp,
# named <name>_<file>. New files join the build without editing this list.
function(nox_engine_library name)
  cmake_parse_arguments(L "" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  add_library(${name} SHARED ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC NoxPlatform PRIVATE NoxCommon nox_warnings ${L_LIBS})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Tests.cpp)
  list(FILTER tests INCLUDE REGEX "/tests/")
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    nox_test(${name}_${base} SOURCES ${t} LIBS ${name} ${L_TEST_LIBS})
    if(TARGET ${name}_${base})
      target_include_directories(${name}_${base} PRIVATE ${CMAKE_SOURCE_DIR}/Native/Common)
    endif()
  endforeach()
endfunction()
