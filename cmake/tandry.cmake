# Build helpers shared by every directory.
#
#   tandry_module(DEPS <targets...> [EXTRA_SOURCES ...] [TEST_DEPS <targets...>])
#
# declares the directory's static library from its *.cpp files (all but *_test.cpp) and, when the
# directory has *_test.cpp files, one GoogleTest binary registered with CTest and labelled with the
# directory's path below the source root (so `ctest -L quarro-driver/bsoncore` runs just those).
# The library's target name is the path with '/' and '-' turned into '_'.

if(CMAKE_CXX_COMPILER_LAUNCHER STREQUAL "")
  unset(CMAKE_CXX_COMPILER_LAUNCHER)
endif()
find_program(TANDRY_CCACHE ccache)
if(TANDRY_CCACHE AND NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${TANDRY_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TANDRY_CCACHE})
endif()

add_compile_options(-Wall -Wextra -Wpedantic)
# g++ 12 reports false -Wrestrict overlaps inside std::string concatenation once inlining is on
# (optimised builds); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
# Under clang the build runs the thread-safety analysis itself, as an error in every build type.
# clang 16 parses libstdc++'s std::expected but still reports __cpp_concepts as 201907, which hides
# it; raising the macro to the 202002 the library asks for is what makes the header usable.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety> $<$<COMPILE_LANGUAGE:CXX>:-Werror=thread-safety>)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                        $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                        $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
  endif()
endif()
if(TANDRY_WERROR)
  add_compile_options(-Werror)
endif()
if(TANDRY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' per-check data is mostly pointers: position-independent test binaries would
  # carry a dynamic relocation for each (about a third of their size on disk).
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(TANDRY_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
# lld links the sanitized test binaries in well under half the CPU time of the default linker
# (quarro_driver_bson_test: 2.5 -> 1.0 s); the default linker stays where lld is missing.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TANDRY_HAVE_LLD)
if(TANDRY_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
  # The sanitized test binaries each carry most of the tree; compressed debug sections keep a whole
  # build within a small disk (about 30 GB uncompressed).
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
# Thin archives name their members instead of copying them: the libraries would otherwise hold a
# second copy of every object file.
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
# Relative paths in debug info and __FILE__ keep ccache hits across clones in other folders.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
# ccache with CCACHE_BASEDIR hands the compiler paths relative to the build directory, so map that
# form too: __FILE__ and source locations then read "eventlog/event.cpp" in every build.
file(RELATIVE_PATH TANDRY_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" TANDRY_SOURCE_FROM_BUILD "${TANDRY_SOURCE_FROM_BUILD}")
if(TANDRY_SOURCE_FROM_BUILD)
  add_compile_options(-ffile-prefix-map=${TANDRY_SOURCE_FROM_BUILD}/=)
endif()

function(tandry_dir_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Precompiled headers: the libraries share one (cmake/lib_pch.h: {fmt} and common standard headers)
# and the test binaries another (cmake/test_pch.h: that plus GoogleTest and the reflection layer).
# The first target of each kind builds it and the others reuse it, which works because every target
# of a kind compiles with the same flags. ccache caches such files only with sloppiness
# pch_defines,time_macros, so these targets' launcher (cmake/ccache-pch) adds those to the build's
# CCACHE_SLOPPINESS (the tree uses neither __DATE__ nor __TIME__).
set(TANDRY_PCH ON CACHE BOOL "Precompile common headers for the libraries and the tests")
function(tandry_pch target kind header)
  if(NOT TANDRY_PCH)
    return()
  endif()
  get_property(first GLOBAL PROPERTY TANDRY_PCH_${kind})
  if(first)
    target_precompile_headers(${target} REUSE_FROM ${first})
  else()
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/${header})
    set_property(GLOBAL PROPERTY TANDRY_PCH_${kind} ${target})
  endif()
  # g++ 12 reports a memcpy of a huge length inside libstdc++'s string code (char_traits.h, reached
  # from operator+(const char*, std::string&&)) in optimised files that use a precompiled header:
  # 50 -Wstringop-overflow in a Release build, the same sites as -Warray-bounds once that one is
  # off, and none of either when the same files compile without the PCH. They say nothing about
  # our code, so the two are off for the files that use a PCH; they stay on for the others, and
  # everywhere with -DTANDRY_PCH=OFF. A pragma in the PCH would not do: g++ 12 does not keep
  # diagnostic pragmas in a PCH.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-stringop-overflow -Wno-array-bounds)
  endif()
  if(TANDRY_CCACHE AND CMAKE_CXX_COMPILER_LAUNCHER STREQUAL TANDRY_CCACHE)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      ${PROJECT_SOURCE_DIR}/cmake/ccache-pch ${TANDRY_CCACHE})
  endif()
endfunction()

# Test binaries compile in unity batches: a test file pays GoogleTest's and the PCH's fixed cost
# (about 4.7 CPU s under the sanitizers) once per batch instead of once per file, which roughly
# halves the tests' compile time. Each test file keeps its file-local helpers in a namespace named
# after the file (`namespace bigint_test {`, not `namespace {`), so files of one batch cannot see or
# clash with each other's helpers; scripts/check-includes holds that rule. A file that cannot share
# a batch sets SKIP_UNITY_BUILD_INCLUSION in its directory's CMakeLists.txt.
set(TANDRY_UNITY_TESTS ON CACHE BOOL "Compile the test binaries in unity batches")
set(TANDRY_UNITY_BATCH 8 CACHE STRING "Test files per unity batch")
# Libraries compile in unity batches too: their files share most of their headers and template
# instantiations, so a batch costs well under the sum of its files.
set(TANDRY_UNITY_LIBS ON CACHE BOOL "Compile the libraries in unity batches")
set(TANDRY_UNITY_LIB_BATCH 8 CACHE STRING "Library files per unity batch")

# The batch sizes above are upper bounds: a target's files split into as few batches as they allow,
# all of one size (66 files at 24 make three batches of 22, not two of 24 and one of 18), so no
# target ends with a small batch that pays a whole batch's fixed cost for a few files, and the
# largest batch is no larger than it must be.
function(tandry_unity target max)
  get_target_property(files ${target} SOURCES)
  set(n 0)
  foreach(f IN LISTS files)
    get_source_file_property(skip ${f} SKIP_UNITY_BUILD_INCLUSION)
    if(f MATCHES "\\.cpp$" AND NOT skip)
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  set(size ${max})
  if(max GREATER 0 AND n GREATER max)
    math(EXPR batches "(${n} + ${max} - 1) / ${max}")
    math(EXPR size "(${n} + ${batches} - 1) / ${batches}")
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
endfunction()
# Extra compile options of the test binaries only. The ci preset builds them at -O0 while most
# libraries they test stay at -O1: test bodies are thin, and under the sanitizers -O0 nearly halves
# their compile time (a batch of eight internal/tandry tests: 95 -> 53 CPU s).
set(TANDRY_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the test binaries")
# Directories (paths below the source root, each with the directories below it) whose libraries
# build at -O0 too. Under the sanitizers a library batch at -O1 spends four fifths of its time in
# the optimiser and code generator, and -O0 builds it in a third to a half of the time. The ci
# preset names internal/ and verifier/, the sync's own layers, whose tests spend their time in the
# client, the test cluster and BSON, which stay optimised. Such libraries share a second library PCH, since a
# PCH records the optimisation level.
set(TANDRY_O0_LIB_DIRS "" CACHE STRING "Directories whose libraries build at -O0 (a ;-list)")

function(tandry_o0_lib out label)
  set(${out} OFF PARENT_SCOPE)
  foreach(dir IN LISTS TANDRY_O0_LIB_DIRS)
    if(label STREQUAL dir OR label MATCHES "^${dir}/")
      set(${out} ON PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

function(tandry_module)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  tandry_dir_name(name)
  file(RELATIVE_PATH label ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$|_main\\.cpp$")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} fmt::fmt Threads::Threads)
    tandry_o0_lib(o0 ${label})
    if(o0)
      target_compile_options(${name} PRIVATE -O0)
      tandry_pch(${name} LIB_O0 lib_pch.h)
    else()
      tandry_pch(${name} LIB lib_pch.h)
    endif()
    if(TANDRY_UNITY_LIBS)
      tandry_unity(${name} ${TANDRY_UNITY_LIB_BATCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} fmt::fmt Threads::Threads)
  endif()
  if(tests AND TANDRY_BUILD_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(TANDRY_TEST_COMPILE_OPTIONS)
      separate_arguments(test_options UNIX_COMMAND "${TANDRY_TEST_COMPILE_OPTIONS}")
      target_compile_options(${name}_test PRIVATE ${test_options})
    endif()
    tandry_pch(${name}_test TEST test_pch.h)
    if(TANDRY_UNITY_TESTS)
      tandry_unity(${name}_test ${TANDRY_UNITY_BATCH})
    endif()
    gtest_discover_tests(${name}_test
      PROPERTIES LABELS "${label}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Adds every directory below the named groups that has a CMakeLists.txt, parents before children.
function(tandry_add_source_groups)
  foreach(group IN LISTS ARGN)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${group})
      continue()
    endif()
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${group}/CMakeLists.txt)
    # Sort the directories, not the file paths: "a/CMakeLists.txt" would sort after "a/B/..."
    # and "a/0/...", while a directory always sorts before the directories below it.
    set(dirs "")
    foreach(l IN LISTS lists)
      get_filename_component(dir ${l} DIRECTORY)
      list(APPEND dirs ${dir})
    endforeach()
    list(SORT dirs)
    foreach(dir IN LISTS dirs)
      add_subdirectory(${dir})
    endforeach()
  endforeach()
endfunction()
