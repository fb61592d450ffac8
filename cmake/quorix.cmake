# quorix_test_compile(TARGET)
# How test code compiles. Parsing gtest, nlohmann/json, fmt and the standard
# headers again in every test file was most of the build, so all test targets
# share one precompiled header (quorix_test_pch in tests/); the files of a
# target compile as one unity file (a file whose helpers clash with another's is
# marked SKIP_UNITY_BUILD_INCLUSION beside its target); and line tables are
# enough debug information for a test's stack traces.
function(quorix_test_compile target)
  # A PCH is used only where the flags it was made with match, so every test
  # target gets the same ones: fmt's and gtest's definitions, and -fPIC, which
  # Qt's targets hand to whatever links the shell.
  target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gtest Threads::Threads)
  target_compile_options(${target} PRIVATE -fPIC $<$<CONFIG:RelWithDebInfo>:-g1>
    # Tests fill configurations with designated initializers on purpose; the
    # fields left out keep their defaults.
    -Wno-missing-field-initializers)
  if(NOT target STREQUAL "quorix_test_pch")
    target_precompile_headers(${target} REUSE_FROM quorix_test_pch)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # A test program keeps its configuration folder and temporary files to
    # itself (tests/support/scratch_home.cpp).
    target_link_libraries(${target} PRIVATE quorix_test_scratch)
  endif()
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources source_count)
  if(source_count GREATER 1)
    # In a unity file every test file is an included one, where gtest's
    # fixtures in anonymous namespaces draw a warning meant for headers.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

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
  quorix_test_compile(${name})
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()

# quorix_fuzz(NAME SOURCES ... [LIBS ...] [CORPUS dir] [DICT file])
# One fuzz target. With QUORIX_FUZZ (clang only) it is a libFuzzer program:
# the parser's own source files go in SOURCES, not its library, so they carry
# the fuzzer's coverage instrumentation, and every target is listed, with its
# seed folder and dictionary, in <build>/fuzz_targets.txt for scripts/fuzz.sh.
# Otherwise (the usual g++ build, CI) the same sources build as NAME_replay,
# a plain program that runs the target over its seeds and fixed changes of
# them (tests/support/fuzz_replay.cpp), and ctest runs it: every target keeps
# building and linking, and its seeds keep passing, between fuzzing runs.
function(quorix_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT QUORIX_FUZZ)
    set(replay ${name}_replay)
    add_executable(${replay} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay.cpp)
    target_include_directories(${replay} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${replay} PRIVATE ${F_LIBS})
    # As under libFuzzer, a read past the input or undefined behaviour is a
    # finding; a build with sanitizers of its own keeps those.
    if(NOT QUORIX_SANITIZE)
      set(flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
      target_compile_options(${replay} PRIVATE ${flags})
      target_link_options(${replay} PRIVATE ${flags})
    endif()
    add_test(NAME ${replay} COMMAND ${replay} ${F_CORPUS})
    # What the parsers log lands in a folder of the build's, never the user's own log.
    set_tests_properties(${replay} PROPERTIES LABELS unit TIMEOUT 120
                         ENVIRONMENT "APPDATA=${CMAKE_CURRENT_BINARY_DIR}/${replay}.appdata")
    return()
  endif()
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
