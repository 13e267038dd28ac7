# Build helpers shared by every directory.
#
#   tessaly_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#     A static library target `tessaly_<name>` whose include root is the repository root, so headers
#     are included as "utils/error/error.h".
#   tessaly_test_support(<library> <support library>)
#     Test helpers of a library compiled once (samples, checks over its records): every test that
#     links <library>, directly or through others, links <support library> too (in the
#     ThreadSanitizer build only the tests of the library's own directories, see below).
#   tessaly_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#     Test sources of a directory: an object library `<name>` (a CMakeLists may still give it
#     compile definitions, dependencies or ENABLE_EXPORTS after the call) whose objects go into the
#     directory's one GoogleTest executable, `<dir>_tests` (`<dir>_<labels>_tests` for the sources
#     given LABELS in a directory that has sources without, so every case keeps its labels). The executables are made when the directory's
#     CMakeLists ends; their cases are registered with ctest one by one, named as the cases are.
#     One executable per directory links the libraries and the sanitizer runtime once.

set(TESSALY_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
    -Wno-missing-field-initializers)  # designated initializers may leave fields at their defaults
# g++ 12 at -O2 and above reports the C++ library's own string copies, inlined into ours, as
# overflowing, over-reading or overlapping their bounds (a literal assigned to a string or put
# into a vector of strings, a concatenation): its flow analysis loses the length the library
# checked, and the reports name no fault of the code around them. Only those four, only for that
# compiler; the test build's clang keeps its bounds warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TESSALY_WARNINGS -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds
       -Wno-restrict)
endif()
if(TESSALY_WERROR)
  list(APPEND TESSALY_WARNINGS -Werror)
endif()

add_library(tessaly_options INTERFACE)
target_compile_options(tessaly_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${TESSALY_WARNINGS}>)
# Every unit is compiled for threads, as the programs are linked: a precompiled header and the units
# that use it must agree on it, and the tests and several libraries had it already.
target_compile_options(tessaly_options INTERFACE -pthread)
target_include_directories(tessaly_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
# Release programs keep only the code they can reach: every function and object in a section of
# its own, and the linker drops the sections nothing refers to, so the text an idle process maps
# is smaller.
target_compile_options(tessaly_options INTERFACE
                       $<$<CONFIG:Release>:-ffunction-sections -fdata-sections>)
target_link_options(tessaly_options INTERFACE $<$<CONFIG:Release>:-Wl,--gc-sections>)
# Every program links with lld: GNU ld took half a minute over a directory's test program with its
# sanitizer runtime and debug lines (27.6 s against 5.6 s for the controllers' tests).
target_link_options(tessaly_options INTERFACE -fuse-ld=lld)
# TESSALY_SANITIZERS: the sanitizers chosen by TESSALY_SANITIZE, as the build record names them.
string(TOLOWER "${TESSALY_SANITIZE}" _sanitize)
set(TESSALY_SANITIZERS "")
if(_sanitize STREQUAL "thread")
  set(TESSALY_SANITIZERS "thread")
  target_compile_options(tessaly_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tessaly_options INTERFACE -fsanitize=thread)
elseif(_sanitize MATCHES "^(address|on|yes|true|y|1)$")
  set(TESSALY_SANITIZERS "address, undefined")
  target_compile_options(tessaly_options INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tessaly_options INTERFACE -fsanitize=address,undefined)
elseif(TESSALY_SANITIZE)
  message(FATAL_ERROR "TESSALY_SANITIZE: \"${TESSALY_SANITIZE}\" is none of OFF, address, ON, thread")
endif()

option(TESSALY_TEST_PCH "Precompile the outside headers every test includes (GoogleTest, JSON)" ON)

set(TESSALY_TEST_PCH_HEADERS
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <chrono> <functional> <map> <memory> <optional> <set> <string> <string_view>
    <thread> <utility> <vector>)

# The headers that nearly every test unit includes, parsed and instantiated once for all of them:
# they are a third of a test unit's compile time otherwise. Only outside headers go in, so a change
# of the project's own headers rebuilds no more than it did.
function(tessaly_test_pch)
  if(NOT TESSALY_TEST_PCH)
    return()
  endif()
  # The unit the header is built with holds nothing of its own.
  set(unit ${PROJECT_BINARY_DIR}/gen/test_pch.cpp)
  if(NOT EXISTS ${unit})
    file(WRITE ${unit} "")
  endif()
  add_library(tessaly_test_pch OBJECT ${unit})
  target_link_libraries(tessaly_test_pch PUBLIC tessaly_options GTest::gmock GTest::gtest
                        nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(tessaly_test_pch PUBLIC -pthread)
  target_precompile_headers(tessaly_test_pch PRIVATE ${TESSALY_TEST_PCH_HEADERS})
endfunction()

option(TESSALY_PCH "Precompile the outside headers the product libraries include (JSON, the standard library)" ON)

# The outside headers that most units of the libraries include, directly or through the project's
# own headers, parsed (and, with clang, their templates instantiated) once for every library: a
# library unit spent a quarter to two thirds of its compile time on them. As for the tests, only
# outside headers go in, so a change of the project's own headers rebuilds no more than it did.
# Every library reuses the one header (tessaly_library), so all of them are compiled with the
# options of tessaly_options alone and definitions of their own.
function(tessaly_product_pch)
  if(NOT TESSALY_PCH)
    return()
  endif()
  set(unit ${PROJECT_BINARY_DIR}/gen/product_pch.cpp)
  if(NOT EXISTS ${unit})
    file(WRITE ${unit} "")
  endif()
  add_library(tessaly_product_pch OBJECT ${unit})
  target_link_libraries(tessaly_product_pch PUBLIC tessaly_options nlohmann_json::nlohmann_json)
  target_precompile_headers(tessaly_product_pch PRIVATE
    <nlohmann/json.hpp>
    <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint>
    <functional> <map> <memory> <mutex> <optional> <set> <span> <stop_token> <string>
    <string_view> <thread> <type_traits> <utility> <vector>)
endfunction()

macro(tessaly_add_dirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

function(tessaly_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(tessaly_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(tessaly_${name} PUBLIC tessaly_options ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  if(TARGET tessaly_product_pch)
    target_link_libraries(tessaly_${name} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(tessaly_${name} REUSE_FROM tessaly_product_pch)
  endif()
endfunction()

function(tessaly_test_support library support)
  # The ThreadSanitizer build compiles only the tests of TESSALY_THREADS_TEST_DIRS (`threads_tests`);
  # the helpers of a library outside them are linked into those tests only when a test names them
  # in its DEPS, so the build does not compile helpers that none of its tests use.
  if(TESSALY_SANITIZERS STREQUAL "thread")
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT path MATCHES "^(${TESSALY_THREADS_TEST_DIRS})(/|$)")
      return()
    endif()
  endif()
  target_link_libraries(${library} INTERFACE "$<$<BOOL:$<TARGET_PROPERTY:TESSALY_TEST>>:${support}>")
endfunction()

# tessaly_test(name SOURCES ... DEPS ... [LABELS ...] [ONE_THREAD] [PCH ...]): test sources built
# into their directory's test program of their labels. ONE_THREAD: the tests run on the thread of
# the test alone (a reconciler's pass over a fake client, a codec), so the ThreadSanitizer build,
# which has nothing to find in them, leaves them out. PCH: the project's headers that the sources
# share (a fixture and what it brings), precompiled for them with the tests' outside headers in a
# header of their own: they are most of each unit's compile time otherwise, and a change of them
# rebuilds these units anyway.
function(tessaly_test name)
  if(NOT TESSALY_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ONE_THREAD" "" "SOURCES;DEPS;LABELS;PCH" ${ARGN})
  if(ARG_ONE_THREAD AND TESSALY_SANITIZERS STREQUAL "thread")
    return()
  endif()
  add_library(${name} OBJECT ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES TESSALY_TEST ON)
  target_link_libraries(${name} PUBLIC tessaly_options ${ARG_DEPS} GTest::gmock GTest::gtest)
  if(TARGET tessaly_test_pch)
    # Built with the options of the header: threads and the JSON include path for every test.
    target_link_libraries(${name} PUBLIC nlohmann_json::nlohmann_json Threads::Threads)
    target_compile_options(${name} PUBLIC -pthread)
    if(ARG_PCH)
      target_precompile_headers(${name} PRIVATE ${TESSALY_TEST_PCH_HEADERS} ${ARG_PCH})
    else()
      target_precompile_headers(${name} REUSE_FROM tessaly_test_pch)
    endif()
  endif()

  # The sources are grouped by their labels; each group becomes one executable.
  set(labels ${ARG_LABELS})
  list(REMOVE_DUPLICATES labels)
  list(SORT labels)
  string(REPLACE ";" "_" group "${labels}")
  if(group STREQUAL "")
    set(group unit)
  endif()
  get_property(groups DIRECTORY PROPERTY TESSALY_TEST_GROUPS)
  if(NOT group IN_LIST groups)
    set_property(DIRECTORY APPEND PROPERTY TESSALY_TEST_GROUPS ${group})
    set_property(DIRECTORY PROPERTY TESSALY_TEST_LABELS_${group} "${labels}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TESSALY_TEST_OBJECTS_${group} ${name})

  get_property(deferred DIRECTORY PROPERTY TESSALY_TEST_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY TESSALY_TEST_DEFERRED TRUE)
    cmake_language(DEFER CALL _tessaly_test_executables)
  endif()
endfunction()

# At the end of a directory: one executable per label group over the group's object libraries.
function(_tessaly_test_executables)
  file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" dir "${path}")
  get_property(groups DIRECTORY PROPERTY TESSALY_TEST_GROUPS)
  foreach(group ${groups})
    get_property(objects DIRECTORY PROPERTY TESSALY_TEST_OBJECTS_${group})
    get_property(labels DIRECTORY PROPERTY TESSALY_TEST_LABELS_${group})
    list(LENGTH groups count)
    if(group STREQUAL "unit" OR count EQUAL 1)
      set(exe ${dir}_tests)
    else()
      set(exe ${dir}_${group}_tests)
    endif()
    add_executable(${exe})
    set_target_properties(${exe} PROPERTIES TESSALY_TEST ON)
    target_link_libraries(${exe} PRIVATE ${objects} GTest::gtest_main)
    foreach(object ${objects})
      get_target_property(exports ${object} ENABLE_EXPORTS)
      if(exports)
        set_target_properties(${exe} PROPERTIES ENABLE_EXPORTS ON)
      endif()
    endforeach()
    # The tests of the Kubernetes layer and the controllers, where most threads meet, are built by
    # `threads_tests` (`make tsan` runs them under ThreadSanitizer).
    if(path MATCHES "^(${TESSALY_THREADS_TEST_DIRS})(/|$)")
      add_dependencies(threads_tests ${exe})
    endif()
    # A group labelled "serial" runs with no other test at the same time.
    set(serial FALSE)
    if("serial" IN_LIST labels)
      set(serial TRUE)
    endif()
    # Each case is labelled with its group's name ("unit" for the sources given no labels,
    # "e2e_serial" for those given e2e and serial; `ctest -L` takes a pattern, so `-L e2e` picks
    # both end-to-end groups): one value, as the properties are handed on as pairs of one name and
    # one value. A case of a labelled group runs built programs and waits on them (a Definition of
    # 10,000 clusters takes minutes in the sanitized build), so it gets a longer limit. A unit
    # case takes well under 10 s under the sanitizers; the few that cannot (a limit of a million
    # values reached) are labelled "slow" and get a limit between the two.
    if("slow" IN_LIST labels)
      set(timeout 300)
    elseif(labels)
      set(timeout 900)
    else()
      set(timeout 120)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${group}
                         TIMEOUT ${timeout} RUN_SERIAL ${serial})
  endforeach()
endfunction()
