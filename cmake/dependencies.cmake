# What the build needs of the system, checked once before anything else runs,
# so that a bare system hears of everything missing in one message (and of
# the command that installs it) rather than of one item per attempt. Included
# by the top-level CMakeLists.txt in place of enabling the languages: a
# missing compiler is one of the items, and this file enables C, C++ and ASM
# once it knows the compilers are there. The components still find their
# packages themselves (REQUIRED); this only reports earlier and all at once.
#
# Each line of a table is what is looked for and the Debian package that
# provides it (the names scripts/install-deps installs).

set(_tarnwick_missing "")
macro(tarnwick_missing_item what package)
  list(APPEND _tarnwick_missing "${what} (Debian: ${package})")
endmacro()

# The compilers and the build tool: what CMake would stop at first.
if(NOT CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
  find_program(_tarnwick_cc NAMES cc gcc clang)
  if(NOT _tarnwick_cc)
    tarnwick_missing_item("a C compiler" "gcc")
  endif()
endif()
if(NOT CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  find_program(_tarnwick_cxx NAMES c++ g++ clang++)
  if(NOT _tarnwick_cxx)
    tarnwick_missing_item("a C++20 compiler" "g++")
  endif()
endif()
if(CMAKE_GENERATOR STREQUAL "Ninja" AND NOT CMAKE_MAKE_PROGRAM)
  find_program(_tarnwick_ninja NAMES ninja ninja-build)
  if(NOT _tarnwick_ninja)
    tarnwick_missing_item("ninja" "ninja-build")
  endif()
endif()

# With the compilers there, the languages are enabled here, and the packages
# are looked for as the components will look for them. Without, they are
# looked for all the same, with what the compiler would have told CMake (the
# libraries' file names and the multiarch folder) filled in, so that the one
# message names them too.
if(NOT _tarnwick_missing)
  enable_language(C)
  enable_language(CXX)
  enable_language(ASM)
else()
  set(CMAKE_FIND_LIBRARY_PREFIXES "lib")
  set(CMAKE_FIND_LIBRARY_SUFFIXES ".so" ".a")
  if(EXISTS "/usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu")
    set(CMAKE_LIBRARY_ARCHITECTURE "${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu")
  endif()
endif()

# Packages CMake finds by their configuration files or its own modules.
foreach(entry IN ITEMS "nlohmann_json|nlohmann-json3-dev" "fmt|libfmt-dev" "CURL|libcurl4-openssl-dev"
                       "OpenSSL|libssl-dev" "ZLIB|zlib1g-dev" "EXPAT|libexpat1-dev" "ICU|libicu-dev")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 package)
  if(name STREQUAL "ICU")
    find_package(ICU QUIET COMPONENTS uc)
  else()
    find_package(${name} QUIET)
  endif()
  if(NOT ${name}_FOUND)
    tarnwick_missing_item("${name}" "${package}")
  endif()
endforeach()
# The runtime's fibers switch stacks with boost.context (its static library).
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.74 QUIET COMPONENTS context)
if(NOT Boost_FOUND)
  tarnwick_missing_item("boost.context" "libboost-context-dev")
endif()
if(TARNWICK_TESTS)
  if(CMAKE_CXX_COMPILER_LOADED)
    find_package(GTest QUIET)
  else()
    # GoogleTest's package needs a compiler (it looks for the threads library).
    find_path(GTest_FOUND gtest/gtest.h)
  endif()
  if(NOT GTest_FOUND)
    tarnwick_missing_item("GoogleTest (or configure with -DTARNWICK_TESTS=OFF)" "libgtest-dev")
  endif()
endif()
if(TARNWICK_PYTHON)
  find_package(Python3 3.11 QUIET COMPONENTS Interpreter Development.Module)
  if(NOT Python3_FOUND)
    tarnwick_missing_item("CPython 3.11 or later with its headers" "python3-dev")
  endif()
else()
  find_package(Python3 QUIET COMPONENTS Interpreter)
  if(NOT Python3_FOUND)
    tarnwick_missing_item("a Python 3 interpreter" "python3")
  endif()
endif()

# Libraries found through pkg-config.
find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  tarnwick_missing_item("pkg-config (and with it the check of hiredis, libpq, sqlite3, libzip, re2)"
                         "pkg-config")
else()
  foreach(entry IN ITEMS "hiredis|libhiredis-dev" "libpq|libpq-dev" "sqlite3|libsqlite3-dev" "libzip|libzip-dev"
                         "re2|libre2-dev")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 module)
    list(GET entry 1 package)
    string(MAKE_C_IDENTIFIER "_tarnwick_pc_${module}" prefix)
    pkg_check_modules(${prefix} QUIET ${module})
    if(NOT ${prefix}_FOUND)
      tarnwick_missing_item("${module}" "${package}")
    endif()
  endforeach()
endif()

# Headers and sources read from fixed places.
find_path(_tarnwick_msgpack msgpack.hpp)
if(NOT _tarnwick_msgpack)
  tarnwick_missing_item("msgpack-c++ headers" "libmsgpack-cxx-dev")
endif()
file(GLOB _tarnwick_blake3 /usr/share/cargo/registry/blake3-*/c/blake3.h)
if(NOT _tarnwick_blake3)
  tarnwick_missing_item("the BLAKE3 C sources" "librust-blake3-dev")
endif()

# PDFium, the PDF reader, comes as a shared library inside the PyPI package
# pypdfium2 (src/loaders/files/CMakeLists.txt finds it through the build's
# Python, or TARNWICK_PDFIUM_DIR).
if(Python3_Interpreter_FOUND AND NOT TARNWICK_PDFIUM_DIR)
  execute_process(COMMAND "${Python3_EXECUTABLE}" -c
    "import importlib.util as u, sys; sys.exit(0 if u.find_spec('pypdfium2_raw') else 1)"
    RESULT_VARIABLE _tarnwick_pdfium OUTPUT_QUIET ERROR_QUIET)
  if(NOT _tarnwick_pdfium EQUAL 0)
    list(APPEND _tarnwick_missing "PDFium, libpdfium.so (PyPI: pypdfium2==5.15.2, in the build's Python)")
  endif()
endif()

if(_tarnwick_missing)
  list(JOIN _tarnwick_missing "\n  - " _tarnwick_list)
  message(FATAL_ERROR
    "tarnwick cannot be built here: missing\n  - ${_tarnwick_list}\n"
    "On Debian 12, `scripts/install-deps build` (run from the repository or the unpacked sdist, "
    "as root or with sudo) installs them all; elsewhere install the equivalent packages.")
endif()
unset(_tarnwick_missing)
