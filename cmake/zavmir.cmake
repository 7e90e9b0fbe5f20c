# Shared build settings for the project's own targets.

set(ZAVMIR_WARNINGS -Wall -Wextra)
if(ZAVMIR_WERROR)
  list(APPEND ZAVMIR_WARNINGS -Werror)
endif()

if(ZAVMIR_SANITIZE OR ZAVMIR_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZAVMIR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZAVMIR_FUZZ needs clang (libFuzzer): configure with CMAKE_CXX_COMPILER=clang++")
  endif()
  # Every object is instrumented for coverage; only the fuzz executables link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link -O1 -g)
endif()

set(ZAVMIR_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${ZAVMIR_INCLUDE_ROOT})

function(zavmir_link_include_root name)
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src ${ZAVMIR_INCLUDE_ROOT}/${name} SYMBOLIC)
endfunction()

# zavmir_add_library(<name> SOURCES ... [DEPS ...])
# A library's core: a static library whose sources live in src/, with no Python and no
# nanobind. Its headers are included from the library root under the library's name
# ("kelvobrain/btree/page.h"), through a link in the build tree.
function(zavmir_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  zavmir_link_include_root(${name})
  target_include_directories(${name} PUBLIC ${ZAVMIR_INCLUDE_ROOT})
  target_compile_options(${name} PRIVATE ${ZAVMIR_WARNINGS})
  target_link_libraries(${name} PUBLIC zavmir_support ${ARG_DEPS})
endfunction()

# zavmir_add_binding(<core> SOURCES ... [DEPS ...])
# A library's Python surface (its py / register files) as the target <core>_py, linking the
# core and nanobind. Only the module shell links binding targets.
function(zavmir_add_binding core)
  if(NOT ZAVMIR_BUILD_MODULE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${core}_py STATIC ${ARG_SOURCES})
  target_compile_options(${core}_py PRIVATE ${ZAVMIR_WARNINGS})
  target_link_libraries(${core}_py PUBLIC ${core} ${ARG_DEPS} PRIVATE nanobind-static zavmir_py_support)
endfunction()

# zavmir_add_gtest(<name> SOURCES ... DEPS ...)
function(zavmir_add_gtest name)
  if(NOT ZAVMIR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZAVMIR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/libs/support/tests)
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# zavmir_add_fuzzer(<name> SOURCES ... DEPS ... [DEFINITIONS ...])
# A libFuzzer executable over library cores (no Python), built when ZAVMIR_FUZZ is on.
function(zavmir_add_fuzzer name)
  if(NOT ZAVMIR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;DEFINITIONS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZAVMIR_WARNINGS})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
