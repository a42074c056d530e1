# tavrin_fuzz_harness(name SOURCES ... LIBS ... [COVERED ...]): a harness defines libFuzzer's entry point
#   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
# in its SOURCES. Two programs come of it:
# - name + "Replay" in every build with tests: the harness with bench/fuzz/ReplayMain.cpp, and
#   the test name + ".Replay" that runs it over bench/fuzz/corpus/<name>/ and
#   bench/fuzz/crashes/<name>/ (any compiler, CI included);
# - name itself with TAVRIN_BUILD_FUZZ (clang only): linked with -fsanitize=fuzzer,address,undefined.
#   The libraries are built with ASan only (clang 14's coverage and UBSan instrumentation fail on
#   some of their coroutine code with "Cannot represent a difference across sections"), so the
#   sources under test are named in COVERED (paths below the project's root) and compiled into
#   the fuzzer with coverage, ASan and UBSan; they take the place of the libraries' own copies.
set(TAVRIN_FUZZ_DIR ${PROJECT_SOURCE_DIR}/bench/fuzz)

function(tavrin_fuzz_harness name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;COVERED" ${ARGN})
  list(TRANSFORM F_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(TAVRIN_BUILD_TESTS)
    add_executable(${name}Replay ${F_SOURCES} ${TAVRIN_FUZZ_DIR}/ReplayMain.cpp)
    set_target_properties(${name}Replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    tavrin_module(${name}Replay)
    target_link_libraries(${name}Replay PRIVATE ${F_LIBS})
    add_test(NAME ${name}.Replay
      COMMAND ${name}Replay ${TAVRIN_FUZZ_DIR}/corpus/${name} ${TAVRIN_FUZZ_DIR}/crashes/${name})
    set_tests_properties(${name}.Replay PROPERTIES LABELS unit)
  endif()
  if(TAVRIN_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "TAVRIN_BUILD_FUZZ needs clang (libFuzzer): use the fuzz preset")
    endif()
    list(TRANSFORM F_COVERED PREPEND ${PROJECT_SOURCE_DIR}/)
    add_executable(${name} ${F_SOURCES} ${F_COVERED})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    tavrin_module(${name})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  endif()
endfunction()
