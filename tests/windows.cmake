# Test programs of the Windows build: their own main (crashes fail reliably), the run-time DLLs
# and the two outside modules beside them, and one warm wine server for the whole run.
add_library(qztest_main STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/windows/main.cpp)
target_link_libraries(qztest_main PUBLIC GTest::gtest)
set(QZTEST_MAIN qztest_main)
set(QZTEST_PROPERTIES
  FIXTURES_REQUIRED wine
  FAIL_REGULAR_EXPRESSION "unimplemented function|Unhandled exception")
target_link_libraries(qztest_support PUBLIC qzwin32)

set(QZ_WINE_RUN ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)
add_test(NAME wine_server_start COMMAND ${QZ_WINE_RUN} --start-server)
set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine)
add_test(NAME wine_server_stop COMMAND ${QZ_WINE_RUN} --stop-server)
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine)
