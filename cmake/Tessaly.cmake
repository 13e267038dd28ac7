# Build helpers shared by every directory.
#
#   tessaly_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#     A static library target `tessaly_<name>` whose include root is the repository root, so headers
#     are included as "utils/error/error.h".
#   tessaly_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#     A GoogleTest binary `<name>` whose cases are registered with ctest one by one.

set(TESSALY_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
    -Wno-missing-field-initializers)  # designated initializers may leave fields at their defaults
if(TESSALY_WERROR)
  list(APPEND TESSALY_WARNINGS -Werror)
endif()

add_library(tessaly_options INTERFACE)
target_compile_options(tessaly_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${TESSALY_WARNINGS}>)
target_include_directories(tessaly_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
if(TESSALY_SANITIZE)
  target_compile_options(tessaly_options INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tessaly_options INTERFACE -fsanitize=address,undefined)
endif()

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
endfunction()

function(tessaly_test name)
  if(NOT TESSALY_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tessaly_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit;${ARG_LABELS}"
                       TIMEOUT 120)
endfunction()
