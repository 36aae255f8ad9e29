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
  list(APPEND TARNWICK_COMMON_FLAGS -fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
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

# tarnwick_component(NAME <name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [NO_DEFAULT_INCLUDES])
# One static library per folder under src/, public headers under include/
# (NO_DEFAULT_INCLUDES: the caller sets the include directories).
function(tarnwick_component)
  cmake_parse_arguments(ARG "NO_DEFAULT_INCLUDES" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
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
endfunction()

# tarnwick_test(<component> SOURCES ... DEPS ...)
# One GoogleTest executable per component, registered with ctest.
function(tarnwick_test COMPONENT)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target ${COMPONENT}_tests)
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${TARNWICK_COMMON_FLAGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  # Test names start with the component ("resilience.RaceChatModel.X"), so
  # `ctest -R <component>` runs one component's tests.
  # A hung test fails after five minutes (the slowest take seconds, even under
  # the sanitizers) rather than holding the run until CI gives up.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${COMPONENT}."
    PROPERTIES ENVIRONMENT "TARNWICK_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT 300)
endfunction()
