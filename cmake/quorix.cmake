# quorix_test(NAME SOURCES ... LIBS ... [LABEL unit|gui])
# One gtest executable; each test case becomes one ctest entry carrying the label.
function(quorix_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()

# quorix_fuzz(NAME SOURCES ... [LIBS ...] [CORPUS dir] [DICT file])
# One libFuzzer target (clang only; QUORIX_FUZZ). The parser's own source files
# go in SOURCES, not its library, so they carry the fuzzer's coverage
# instrumentation. Every target is listed, with its seed folder and dictionary,
# in <build>/fuzz_targets.txt for scripts/fuzz.sh.
function(quorix_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "QUORIX_FUZZ needs clang (CXX=clang++); ${name} is not built")
    return()
  endif()
  set(flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${flags} -g)
  target_link_options(${name} PRIVATE ${flags})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY QUORIX_FUZZ_TARGETS
               "${name}|$<TARGET_FILE:${name}>|${F_CORPUS}|${F_DICT}")
  set_property(GLOBAL APPEND PROPERTY QUORIX_FUZZ_NAMES ${name})
endfunction()
