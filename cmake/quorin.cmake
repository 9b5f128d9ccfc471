include(GoogleTest)

# Every test runs in its own copy-on-write sandbox (tests/sandbox/sandbox.sh),
# one per test case, so fixed paths and tools are the sandbox's own.
set(QUORIN_SANDBOX "${PROJECT_SOURCE_DIR}/tests/sandbox/sandbox.sh")

# quorin_package(<name> SOURCES ... [DEPS ...])
# One package = one static library target quorin_<name>.
function(quorin_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quorin_${name} STATIC ${P_SOURCES})
  target_include_directories(quorin_${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(quorin_${name} PUBLIC ${P_DEPS})
endfunction()

# quorin_test(<name> SOURCES ... DEPS ... [LABEL unit|e2e] [TIMEOUT s] [CAPS cap...])
# CAPS names capabilities the sandbox would drop that these tests need.
function(quorin_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS;CAPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} quorin_testmain GTest::gmock)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${QUORIN_SANDBOX}")
  set(properties LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
                 ENVIRONMENT "QUORIN_STANDINS_BIN=${PROJECT_BINARY_DIR}/standins")
  if(T_CAPS)
    list(JOIN T_CAPS "," caps)
    list(APPEND properties ENVIRONMENT_MODIFICATION "QUORIN_SANDBOX_CAPS=set:${caps}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# quorin_fuzz(<name> SOURCE <file> CORPUS <dir> DEPS ...)
# A fuzz target (LLVMFuzzerTestOneInput in SOURCE, failing by abort()).
# <name>_replay runs it on each file of the seed corpus with any compiler, as
# a unit test; with QUORIN_FUZZ, <name> is the libFuzzer program.
function(quorin_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  file(GLOB corpus CONFIGURE_DEPENDS "${F_CORPUS}/*")
  add_executable(${name}_replay ${F_SOURCE})
  target_link_libraries(${name}_replay PRIVATE ${F_DEPS} quorin_fuzzreplay)
  set_target_properties(${name}_replay PROPERTIES CROSSCOMPILING_EMULATOR "${QUORIN_SANDBOX}")
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
  set_tests_properties(${name}_replay PROPERTIES LABELS unit)
  if(QUORIN_FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_DEPS} -fsanitize=fuzzer)
  endif()
endfunction()
