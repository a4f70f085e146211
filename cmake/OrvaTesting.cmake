# orva_add_test(<name> LABELS <label>... SOURCES <file>... [LIBS <target>...] [TIMEOUT <s>]
#               [ENV <VAR=value>...])
# One test binary per call, run by ctest as one test. Every binary links the shared test
# main of testing/, which points HOME, XDG_* and the two settings folders at a fresh
# temporary folder before any test runs.
if(ORVA_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()

# The tests of the CI's sanitizer pass (scripts/test-sanitize address --ci): what takes hostile
# input (requests, frames, commands, certificates, signed data) and the agent with the software
# token behind the web door. Each gets the label asan-ci and the target asan_ci builds exactly
# them and what they start; every fuzz replay joins them. One list, here.
set(ORVA_ASAN_CI_TESTS
  foundation_tests
  certificates_tests
  certificates_crl_directory_tests
  crypto_tests
  crypto_timestamp_tests
  devices_skf_unit_tests
  updater_tests
  automation_object_tests
  webservice_service_unit_tests
  webservice_service_tests
  webservice_dispatch_tests
  webservice_timestamp_tests
  webservice_file_tests
  webservice_device_helper_tests
  webservice_file_agent_tests
  webservice_sign_e2e_tests
  webservice_device_e2e_tests
  webservice_keygen_e2e_tests)
if(ORVA_TESTS)
  add_custom_target(asan_ci)
endif()

function(orva_add_test name)
  if(NOT ORVA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE orva_test_main ${T_LIBS} GTest::gtest GTest::gmock orva_options)
  add_test(NAME ${name} COMMAND ${name})
  if(name IN_LIST ORVA_ASAN_CI_TESTS)
    list(APPEND T_LABELS asan-ci)
    add_dependencies(asan_ci ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ORVA_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVA_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
endfunction()

# orva_add_fuzzer(<name> LABELS <label> SOURCES <file>... CORPUS <dir> [LIBS ...])
# A libFuzzer entry point. With ORVA_TESTS the kept corpus is replayed by ctest in seconds
# with the normal compiler (a small main feeds it every file); with ORVA_FUZZ (clang,
# scripts/fuzz) it becomes the fuzzer fuzz_<name>.
function(orva_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "LABELS;SOURCES;LIBS" ${ARGN})
  if(ORVA_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS} orva_options)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    file(WRITE ${PROJECT_BINARY_DIR}/fuzz_${name}.corpus "${F_CORPUS}")
  endif()
  if(ORVA_TESTS)
    add_executable(${name}_fuzz_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/testing/FuzzReplayMain.cpp)
    target_link_libraries(${name}_fuzz_replay PRIVATE ${F_LIBS} orva_options)
    add_test(NAME ${name}_fuzz_replay COMMAND ${name}_fuzz_replay ${F_CORPUS})
    set_tests_properties(${name}_fuzz_replay PROPERTIES LABELS "${F_LABELS};asan-ci" TIMEOUT 120)
    add_dependencies(asan_ci ${name}_fuzz_replay)
  endif()
endfunction()
