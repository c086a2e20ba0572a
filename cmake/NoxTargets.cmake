# Shared compile settings of every target of the tree.
add_library(nox_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(nox_warnings INTERFACE
    -Wall -Wextra -Wno-unused-parameter -Wshadow=local -Wno-missing-field-initializers
    # GCC 12 reports restrict overlaps inside std::string at -O2 and above that are not there,
    # and, in the inlined copies of a string concatenation (std::string(a) + b + c), copies
    # out of bounds, past the destination and past the source that are not there either;
    # GCC 13 no longer does.
    $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>
    "$<$<AND:$<NOT:$<CONFIG:Debug>>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
else()
  # Other compilers (clang for the fuzz targets) warn, but their own warnings
  # do not stop the build that GCC keeps clean.
  target_compile_options(nox_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
endif()

# javac's flags for the Java parts, with the same rule for warnings.
set(NOX_JAVAC_WERROR)
if(NOX_WERROR)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(nox_warnings INTERFACE -Werror)
  endif()
  set(NOX_JAVAC_WERROR -Werror)
endif()

if(NOX_SANITIZE AND NOX_TSAN)
  message(FATAL_ERROR "NOX_SANITIZE and NOX_TSAN need builds of their own")
endif()
if(NOX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# Fuzz builds: every library is instrumented for libFuzzer's coverage; only
# the fuzz programs link its driver.
if(NOX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
# ThreadSanitizer, for the build that runs only the threaded tests (scripts/test.sh).
if(NOX_TSAN)
  add_compile_options(-fsanitize=thread -O1 -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# LLVM's linker, when it is there, links the many test programs in a fraction
# of the time the default one takes.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld NOX_HAVE_LLD)
if(NOX_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/TestShards.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/TestCosts.cmake)

# nox_test(<name> SOURCES ... LIBS ... [TIMEOUT seconds]): one GoogleTest
# program, registered with CTest as NOX_TEST_SHARDS_<name> tests (default 1;
# cmake/TestShards.cmake), each one process that runs its share of the
# program's cases (GoogleTest's sharding). Under the sanitizers a process
# start costs as much as many short cases, so cases share processes; programs
# whose cases run long are split so that their shares run side by side. The
# label <name> selects a program's tests (ctest -L); a single case runs with
# bin/<name> --gtest_filter=Suite.Case. Cases that need a clean process fork
# one of their own (nox_test::RunInChild).
# Test programs that attach loop devices or list the host's disks run one at
# a time: disk numbers follow the loop devices attached at that moment.
set(NOX_HOST_DISK_TESTS PlatformDisksTests PlatformVirtualDisksTests VolumeProbeTests VDiskMount_MountTests
    VDiskMount_WorkerTests StandbyFuncs_OnlineDisksTests StandbyFuncs_DiskFactsTests StandbyFuncs_VssSnapshotTests
    CoreApi_MountTests CoreApi_VolumeDisksTests CoreApi_VolumeFactsTests CoreApi_VolumeBrowseTests
    StandbyFuncs_NetworkSettingsTests JobClient_JobClientTests)

# In the sanitized build the test programs' own sources are compiled without
# the sanitizers' checks; the system's libraries and programs they run, and
# the test support library (fault file system, peers), keep both sanitizers,
# whose runtime every test program links. The checks of GoogleTest's
# assertion templates, expanded in every case, took a third of a test
# source's build and checked only the tests' own code, not the system's.
set(NOX_TEST_SOURCE_OPTIONS "")
if(NOX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(NOX_TEST_SOURCE_OPTIONS -fno-sanitize=all)
endif()

# The headers every test program includes (GoogleTest and the standard
# library's most used), parsed once into a precompiled header that each test
# program reuses: the sanitized test programs are half of the build, and these
# headers a fifth of each. The holder is a program of its own, compiled with
# the test programs' options (GCC takes a precompiled header only from the
# same options; -Winvalid-pch makes a mismatch an error).
if(NOX_TESTS)
  add_executable(nox_test_headers ${CMAKE_SOURCE_DIR}/cmake/TestHeaders.cpp)
  target_link_libraries(nox_test_headers PRIVATE GTest::gtest GTest::gmock GTest::gtest_main nox_warnings)
  target_compile_options(nox_test_headers PRIVATE ${NOX_TEST_SOURCE_OPTIONS})
  target_compile_definitions(nox_test_headers PRIVATE NOX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_precompile_headers(nox_test_headers PRIVATE ${CMAKE_SOURCE_DIR}/cmake/TestHeaders.h)
endif()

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
  target_compile_options(${name} PRIVATE ${NOX_TEST_SOURCE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM nox_test_headers)
  # A program of four sources or more is compiled as one: GoogleTest's
  # templates are instantiated and emitted once instead of once per source
  # (the six such programs build in 30 s instead of 51 s on two cores). Its
  # sources keep distinct names in their anonymous namespaces, and GCC's
  # warning of a type of the anonymous namespace used by a test's class,
  # which it gives for every file but the one compiled, stays quiet.
  list(LENGTH T_SOURCES count)
  if(count GREATER 3)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 1800)
  endif()
  set(shards 1)
  if(DEFINED NOX_TEST_SHARDS_${name})
    set(shards ${NOX_TEST_SHARDS_${name}})
  endif()
  # The long programs start first in a run that has no timings of an earlier
  # one (cmake/TestCosts.cmake).
  set(cost 0)
  if(DEFINED NOX_TEST_COST_${name})
    set(cost ${NOX_TEST_COST_${name}})
  endif()
  # Only failing cases are printed in full. NOX_CTEST tells the loop disk
  # fixture that it runs under CTest, where only programs holding the
  # host_disks lock may attach loop devices.
  set(env "GTEST_BRIEF=1;NOX_CTEST=1")
  if(name IN_LIST NOX_HOST_DISK_TESTS)
    list(APPEND env "NOX_HOST_DISKS_LOCKED=1")
  endif()
  if(shards EQUAL 1)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${name} ENVIRONMENT "${env}" COST ${cost})
    if(name IN_LIST NOX_HOST_DISK_TESTS)
      set_tests_properties(${name} PROPERTIES RESOURCE_LOCK host_disks)
    endif()
  else()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}.${i} COMMAND ${name})
      set_tests_properties(${name}.${i} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${name} COST ${cost}
                           ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
      if(name IN_LIST NOX_HOST_DISK_TESTS)
        set_tests_properties(${name}.${i} PROPERTIES RESOURCE_LOCK host_disks)
      endif()
    endforeach()
  endif()
endfunction()

# nox_library_api(<name> <folder>): <name>Api, the interface target of a
# library's public header folder. Other libraries, programs and tests bind the
# library through it alone; its headers are included by plain name.
function(nox_library_api name folder)
  add_library(${name}Api INTERFACE)
  target_include_directories(${name}Api INTERFACE ${folder})
  target_link_libraries(${name}Api INTERFACE NoxPlatform)
endfunction()

# nox_engine_library(<name> [LIBS ...] [TEST_LIBS ...]): a deliverable shared
# library built from every .cpp under its folder (tests/ excluded):
#   <name>Api       its Public/ folder (nox_library_api);
#   <name>Objects   its compiled code, compiled once for both libraries below;
#                   its internal headers are for the library's own tests;
#   <name>          the shared library, which exports only what Public/
#                   declares (a linker version script that
#                   scripts/export_map.py writes from those headers), binds
#                   its own calls to itself and is never unloaded;
#   <name>ForTests  the same code as a shared library that exports all of it,
#                   which the library's tests link, so that the dozens of test
#                   programs of a library share one copy of its code instead of
#                   each holding its own (load-time code runs as it loads).
# One test program per tests/*Tests.cpp, named <name>_<file>. New files join
# the build without editing this list.
function(nox_engine_library name)
  cmake_parse_arguments(L "" "" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  nox_library_api(${name} ${CMAKE_CURRENT_SOURCE_DIR}/Public)

  add_library(${name}Objects OBJECT ${sources})
  # Calls between the library's own functions may be inlined and bound
  # directly, as with hidden visibility.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name}Objects PRIVATE -fno-semantic-interposition)
  endif()
  target_include_directories(${name}Objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}Objects PUBLIC ${name}Api NoxPlatform NoxCommon ${L_LIBS} PRIVATE nox_warnings)
  # The standard headers, parsed once per library: about a third of each
  # source's compile time.
  target_precompile_headers(${name}Objects PRIVATE ${CMAKE_SOURCE_DIR}/cmake/EngineHeaders.h)

  file(GLOB public_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Public/*.h)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports.map)
  add_custom_command(OUTPUT ${map}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/export_map.py ${CMAKE_CURRENT_SOURCE_DIR}/Public ${map}
    DEPENDS ${public_headers} ${CMAKE_SOURCE_DIR}/scripts/export_map.py ${CMAKE_SOURCE_DIR}/scripts/check_exports.py
    VERBATIM)
  add_custom_target(${name}ExportMap DEPENDS ${map})

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}Objects>)
  add_dependencies(${name} ${name}ExportMap)
  target_link_libraries(${name} PUBLIC ${name}Api PRIVATE NoxCommon ${L_LIBS})
  # Once loaded, an engine library stays until the process ends: its
  # process-wide state (module log, worker pools, threads) is never torn down
  # under a caller that unloads it.
  target_link_options(${name} PRIVATE -Wl,-z,nodelete -Wl,--version-script=${map} -Wl,-Bsymbolic-functions)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})

  if(NOX_TESTS OR NOX_BENCH)
    add_library(${name}ForTests SHARED)
    target_link_libraries(${name}ForTests PUBLIC ${name}Objects)
    target_link_options(${name}ForTests PRIVATE -Wl,-z,nodelete)
  endif()

  if(NOX_TESTS)
    # The library exports what Public/ declares, and nothing else.
    add_test(NAME ${name}_Exports COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check_exports.py
             $<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/Public)
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Tests.cpp)
  list(FILTER tests INCLUDE REGEX "/tests/")
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    nox_test(${name}_${base} SOURCES ${t} LIBS ${name}ForTests ${L_TEST_LIBS})
  endforeach()
endfunction()

# nox_declared_exports(<target> <folder> [ALL_HEADERS] [ALSO <path>...]): the
# shared library <target> is compiled with hidden visibility and exports only
# what the headers in <folder> (a folder or one header; and in each ALSO path,
# where a caller declares the interface it loads) declare, which the test <target>_Exports checks
# (scripts/check_exports.py over nm -D --defined-only). Without ALL_HEADERS
# the headers mark what they export, as the engine libraries' Public headers
# do (#pragma GCC visibility push(default) ... pop). With ALL_HEADERS every
# header of <folder> is interface: Native/Platform/DeclaredExports.h is
# compiled in first, and each source adopts the rule with one line after its
# includes, "#pragma GCC visibility pop" (Native/Platform/README.md).
function(nox_declared_exports target folder)
  cmake_parse_arguments(E "ALL_HEADERS" "" "ALSO" ${ARGN})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  if(E_ALL_HEADERS)
    target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/Native/Platform/DeclaredExports.h)
  endif()
  if(NOX_TESTS)
    add_test(NAME ${target}_Exports COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check_exports.py
             $<TARGET_FILE:${target}> ${folder} ${E_ALSO})
  endif()
endfunction()

# nox_add_subfolders(): add_subdirectory for every child folder of the
# current one that has a CMakeLists.txt, in name order.
function(nox_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
