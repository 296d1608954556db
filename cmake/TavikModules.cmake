# Helpers that keep every module, test and benchmark built the same way.
include(GoogleTest)

# Warnings are errors in the project's own test build (scripts/test turns TAVIK_WERROR on); a packager's
# build with another compiler or optimisation level only reports them, since new compilers warn anew.
function(tavik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(TAVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# tavik_module(<name> SOURCES ... [DEPS ...] [SYSTEM_DEPS ...])
# A static library `tavik_<name>`; headers are included as "<module>/<file>.hpp" from src/.
function(tavik_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;SYSTEM_DEPS" ${ARGN})
  add_library(tavik_${name} STATIC ${M_SOURCES})
  target_include_directories(tavik_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(tavik_${name} PUBLIC tavik_${dep})
  endforeach()
  target_link_libraries(tavik_${name} PUBLIC ${M_SYSTEM_DEPS})
  tavik_warnings(tavik_${name})
endfunction()

# tavik_test(<name> SOURCES ... [DEPS ...] [LIBS ...] [LABELS ...] [TIMEOUT seconds])
# One GoogleTest binary; every test in it is registered with CTest under the given labels.
function(tavik_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  foreach(dep IN LISTS T_DEPS)
    target_link_libraries(${name} PRIVATE tavik_${dep})
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  tavik_warnings(${name})
  # The code under test keeps the optimised sanitizer build; the tests' own sources, which are most of the
  # build's time and run only assertions, are built unoptimised.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "TAVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# tavik_test_support(<name> SOURCES ... [DEPS ...] [LIBS ...])
# A helper that several test binaries share (a private X server, a loopback server, ...), as a static library
# `tavik_<name>` built once, like the tests' own sources, instead of once into every binary that uses it.
function(tavik_test_support name)
  cmake_parse_arguments(S "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(tavik_${name} STATIC ${S_SOURCES})
  target_include_directories(tavik_${name} PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  foreach(dep IN LISTS S_DEPS)
    target_link_libraries(tavik_${name} PUBLIC tavik_${dep})
  endforeach()
  target_link_libraries(tavik_${name} PUBLIC ${S_LIBS} GTest::gtest)
  tavik_warnings(tavik_${name})
  target_compile_options(tavik_${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()

# tavik_bench(<name> SOURCES ... [DEPS ...])
function(tavik_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/bench)
  foreach(dep IN LISTS B_DEPS)
    target_link_libraries(${name} PRIVATE tavik_${dep})
  endforeach()
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  tavik_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY TAVIK_BENCHES ${name})
endfunction()
