include(GoogleTest)

# aer_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...])
# A GoogleTest executable whose cases run as separate CTest entries. Tests find the built programs
# through AER_BIN_DIR and the source tree (fixtures, python clients) through AER_SOURCE_DIR.
function(aer_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    AER_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    AER_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
    AER_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${T_LABELS}")
endfunction()
