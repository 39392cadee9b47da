# quill_add_test(<name> SOURCES <files...> [LIBS <targets...>] [PROPERTIES <ctest props...>])
# Builds a GoogleTest program and registers it with ctest; ctest runs it under
# Wine through CMAKE_CROSSCOMPILING_EMULATOR.
function(quill_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()

# The Wine prefix of the installation tests (setup, uninstall): a machine of their own whose
# wineserver runs with a Chinese locale (ANSI code page 936). The fixture test
# lifecycle_prefix creates it; tests that use it take the lock of the same name.
set(LIFECYCLE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix-lifecycle)
set(LIFECYCLE_TEST_ENV "WINEPREFIX=${LIFECYCLE_PREFIX};WINE_LOCALE=zh_CN.UTF-8")
