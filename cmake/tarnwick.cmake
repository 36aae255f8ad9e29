# Shared build settings and the helpers every component uses.

# Bit-exact floating point: no contraction into FMA, no fast-math.
set(TARNWICK_COMMON_FLAGS -Wall -Wextra -Wno-unused-parameter -ffp-contract=off)

if(TARNWICK_SANITIZE STREQUAL "address")
  list(APPEND TARNWICK_COMMON_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARNWICK_SANITIZE STREQUAL "thread")
  list(APPEND TARNWICK_COMMON_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARNWICK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARNWICK_SANITIZE must be '', 'address' or 'thread'")
endif()
if(TARNWICK_FUZZ)
  # Undefined behaviour stops the target as a crash does: a report the run
  # went on after would pass unseen.
  list(APPEND TARNWICK_COMMON_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Build speed --------------------------------------------------------------
# lld links the module in a tenth of the default linker's time (0.6 s against
# 7 s), so a one-line change costs little more than its own compile.
find_program(TARNWICK_LLD ld.lld)
if(TARNWICK_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Precompiled headers and unity (jumbo) builds change nothing in what is
# built, only how often the heavy headers are read and their templates
# compiled. Both hide a missing include: CI's test tree builds the library
# without batches (.ci/run), which catches one but for a header the
# precompiled one holds; with TARNWICK_SOURCES_ALONE every source file of the
# library and the binding builds on its own includes alone. Test files are
# included by nothing else, so their targets keep both there too.
#
# A unity build compiles a target's sources in batches, each batch one
# translation unit, so names at namespace scope (anonymous namespaces and
# `static` included) must not clash between the files of a target. A file
# that cannot share a batch is left out with
#   set_source_files_properties(x.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# next to the target's definition.
if(TARNWICK_PCH)
  # The standard headers nearly every file includes, then the third-party
  # ones whose parsing dominates a small file's build.
  set(TARNWICK_PCH_STD
    <algorithm> <atomic> <chrono> <cstddef> <cstdint> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <unordered_map> <utility> <variant> <vector>)
  set(TARNWICK_PCH_LIBRARY ${TARNWICK_PCH_STD} <fmt/format.h> <nlohmann/json.hpp>)
  # Code writes `str += fmt::format(...)`, not fmt::format_to into a
  # back_inserter: with the shared fmt library the latter compiles fmt's
  # whole formatting engine into the calling file (seconds per file).
  set(TARNWICK_PCH_TESTS ${TARNWICK_PCH_LIBRARY} <gtest/gtest.h>)
  # A header compiled once must be used with the very flags it was built
  # with; where it is not, the build fails (it would only be slow).
  list(APPEND TARNWICK_COMMON_FLAGS -Werror=invalid-pch)
  # ccache caches builds that use a precompiled header only when told that
  # its compile-time macros and fresh timestamps are expected.
  if(CCACHE_PROGRAM)
    set(launcher ${TARNWICK_CCACHE} CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()
# Files per batch: large enough to share the headers, small enough that a
# one-line change in a test rebuilds little and two cores stay busy. Trees
# that are built whole and seldom rebuilt (scripts/build's sanitizer and fuzz
# trees) take larger batches.
set(TARNWICK_UNITY_BATCH_SIZE 6 CACHE STRING "Source files per unity batch")

# The native tests' own code. Four fifths of a test batch's compile went to
# optimising and describing (-O2 -g) TEST bodies into which GoogleTest's
# assertions and the JSON literals inline: code that runs once. -Og with line
# tables (file and line in every backtrace, as in the ThreadSanitizer tree)
# compiles the tests in two fifths of the time; the library under test keeps
# its own flags. Under ThreadSanitizer too (an eighth less than -O1 there, and
# still optimised, as the sanitizer advises); the AddressSanitizer tree keeps
# its flags, and a Debug tree stays -O0 -g for stepping through a test.
set(TARNWICK_TEST_FLAGS)
if(TARNWICK_SANITIZE STREQUAL "")
  set(TARNWICK_TEST_FLAGS $<$<CONFIG:RelWithDebInfo,Release>:-Og> $<$<CONFIG:RelWithDebInfo,Release>:-g1>)
elseif(TARNWICK_SANITIZE STREQUAL "thread")
  set(TARNWICK_TEST_FLAGS $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endif()

# A target of ours may link only targets of ours defined before it: the order
# of the top-level CMakeLists.txt (and of src/py/CMakeLists.txt) is the
# layering, so an upward or circular dependency fails at configure time.
function(tarnwick_check_dependencies TARGET)
  foreach(dependency IN LISTS ARGN)
    if(dependency MATCHES "^tarnwick(::|_)(.+)$")
      if(NOT TARGET "tarnwick_${CMAKE_MATCH_2}")
        message(FATAL_ERROR
          "${TARGET} depends on ${dependency}, which is not defined yet: a component may depend only "
          "on components added before it (the order in the top-level CMakeLists.txt)")
      endif()
    endif()
  endforeach()
endfunction()

# Precompiled headers for TARGET: the headers of GROUP's list (STD, LIBRARY,
# TESTS or PYTHON), compiled once by the first target of the sharing set
# SHARE (default: the group) and reused by the others. A precompiled header
# serves only targets with the same kind, flags and definitions: a target
# whose libraries add a definition (SQLite's _FILE_OFFSET_BITS) or leave one
# out (fmt's FMT_SHARED) names a sharing set of its own.
function(tarnwick_precompile TARGET GROUP)
  if(NOT TARNWICK_PCH OR GROUP STREQUAL "NONE")
    return()
  endif()
  set(share ${GROUP})
  if(ARGC GREATER 2 AND ARGV2)
    set(share ${ARGV2})
  endif()
  get_property(owner GLOBAL PROPERTY TARNWICK_PCH_OWNER_${share})
  if(owner)
    target_precompile_headers(${TARGET} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${TARGET} PRIVATE ${TARNWICK_PCH_${GROUP}})
    set_property(GLOBAL PROPERTY TARNWICK_PCH_OWNER_${share} ${TARGET})
  endif()
endfunction()

# tarnwick_component(NAME <name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]
#                    [PRECOMPILE <group>] [PCH_SHARE <set>] [UNITY | NO_UNITY]
#                    [NO_DEFAULT_INCLUDES])
# One static library per folder under src/, public headers under include/.
# PRECOMPILE names the precompiled header group (default LIBRARY, NONE for
# none), PCH_SHARE its sharing set (see tarnwick_precompile). UNITY builds
# the component in batches (see above), as TARNWICK_UNITY_LIBRARY does for
# every component but those marked NO_UNITY.
function(tarnwick_component)
  cmake_parse_arguments(ARG "UNITY;NO_UNITY;NO_DEFAULT_INCLUDES" "NAME;PRECOMPILE;PCH_SHARE" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  tarnwick_check_dependencies(tarnwick_${ARG_NAME} ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  add_library(tarnwick_${ARG_NAME} STATIC ${ARG_SOURCES})
  add_library(tarnwick::${ARG_NAME} ALIAS tarnwick_${ARG_NAME})
  if(NOT ARG_NO_DEFAULT_INCLUDES)
    target_include_directories(tarnwick_${ARG_NAME}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  target_compile_options(tarnwick_${ARG_NAME} PRIVATE ${TARNWICK_COMMON_FLAGS})
  target_link_libraries(tarnwick_${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(NOT ARG_PRECOMPILE)
    set(ARG_PRECOMPILE LIBRARY)
  endif()
  if(TARNWICK_SOURCES_ALONE)
    return()
  endif()
  tarnwick_precompile(tarnwick_${ARG_NAME} ${ARG_PRECOMPILE} "${ARG_PCH_SHARE}")
  if(TARNWICK_UNITY AND (ARG_UNITY OR (TARNWICK_UNITY_LIBRARY AND NOT ARG_NO_UNITY)))
    set_target_properties(tarnwick_${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNWICK_UNITY_BATCH_SIZE})
    # In a batch every source is an included file to GCC, which then takes a
    # class of a source file whose member's type is file-local for one of a
    # header, that other files could see differently: never so here.
    target_compile_options(tarnwick_${ARG_NAME} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# tarnwick_test(<component> [CONCURRENT] SOURCES ... [SINGLE_THREADED ...] DEPS ...
#               [PCH_SHARE <set>])
# One GoogleTest executable per component, registered with ctest, built in
# unity batches. CONCURRENT marks the components whose tests exercise
# threads: only those are built and run under ThreadSanitizer (grep CONCURRENT
# in tests/native); the others run in the ordinary and AddressSanitizer builds.
# SINGLE_THREADED names the sources (of SOURCES) none of whose tests starts a
# thread, which the ThreadSanitizer tree leaves out: with one thread there is
# no race for it to find, only their build and run to pay for.
function(tarnwick_test COMPONENT)
  cmake_parse_arguments(ARG "CONCURRENT" "PCH_SHARE" "SOURCES;DEPS;SINGLE_THREADED" ${ARGN})
  set(target ${COMPONENT}_tests)
  foreach(source IN LISTS ARG_SINGLE_THREADED)
    if(NOT source IN_LIST ARG_SOURCES)
      message(FATAL_ERROR "${target}: SINGLE_THREADED names ${source}, which is not one of its SOURCES")
    endif()
  endforeach()
  if(TARNWICK_SANITIZE STREQUAL "thread" AND NOT ARG_CONCURRENT)
    # Targets the component's CMakeLists.txt still refers to, left out of
    # the build: nothing depends on them and ctest does not know them. All
    # their sources stay (left without their single-threaded ones, some
    # would have none, which CMake refuses).
    add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
    return()
  endif()
  if(TARNWICK_SANITIZE STREQUAL "thread" AND ARG_SINGLE_THREADED)
    list(REMOVE_ITEM ARG_SOURCES ${ARG_SINGLE_THREADED})
  elseif(ARG_SINGLE_THREADED)
    # For tests/native/single_threaded, which checks that they stay so.
    set_property(GLOBAL APPEND PROPERTY TARNWICK_SINGLE_THREADED_SOURCES
                 "$<TARGET_FILE:${target}>" ${ARG_SINGLE_THREADED} "--")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${TARNWICK_COMMON_FLAGS} ${TARNWICK_TEST_FLAGS})
  # fmt too: the tests' precompiled header holds fmt's, which serves only
  # files compiled with fmt's definitions (FMT_SHARED), whatever the
  # component under test links privately.
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main fmt::fmt)
  tarnwick_precompile(${target} TESTS "${ARG_PCH_SHARE}")
  if(TARNWICK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARNWICK_UNITY_BATCH_SIZE})
  endif()
  include(GoogleTest)
  # Test names start with the component ("resilience.RaceChatModel.X"), so
  # `ctest -R <component>` runs one component's tests.
  # A hung test fails after five minutes (the slowest take seconds, even under
  # the sanitizers) rather than holding the run until CI gives up.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${COMPONENT}."
    PROPERTIES ENVIRONMENT "TARNWICK_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT 300)
endfunction()
