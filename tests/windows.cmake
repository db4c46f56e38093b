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
add_test(NAME wine_run_retries_only_failures_of_wine_itself
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_wine_retry.sh ${QZ_WINE_RUN})
set_tests_properties(wine_run_retries_only_failures_of_wine_itself PROPERTIES FIXTURES_REQUIRED wine)

# The deliverables import Windows system DLLs only: the GNU run times, libgcrypt and
# libgpg-error are linked in. user32 serves libgcrypt's entropy gatherer, ws2_32 the log
# sockets of libgpg-error; msvcrt is the C run time.
set(QZ_SYSTEM_DLLS "kernel32.dll advapi32.dll fwpuclnt.dll version.dll msvcrt.dll user32.dll ws2_32.dll")
set(QZ_DELIVERABLES $<TARGET_FILE:qzwfpapi> $<TARGET_FILE:qzcfw> $<TARGET_FILE:qzHash> $<TARGET_FILE:QzDbg64>)
add_test(NAME windows_imports
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_imports.sh "${QZ_SYSTEM_DLLS}" ${QZ_DELIVERABLES})
# The check itself: with fwpuclnt.dll left out of the list, the DLL fails it and is named.
string(REPLACE " fwpuclnt.dll" "" QZ_SYSTEM_DLLS_BUT_ONE "${QZ_SYSTEM_DLLS}")
add_test(NAME windows_imports_check_rejects_unlisted
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_imports.sh "${QZ_SYSTEM_DLLS_BUT_ONE}" $<TARGET_FILE:qzwfpapi>)
set_tests_properties(windows_imports_check_rejects_unlisted PROPERTIES
  PASS_REGULAR_EXPRESSION "qzwfpapi\\.dll imports DLLs outside the allowed list: fwpuclnt\\.dll\n")
# The release DLL holds the library alone, with no emulated machine.
add_test(NAME windows_dll_holds_no_emulator
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_no_emulator.sh $<TARGET_FILE:qzwfpapi>)
# The check itself: the tool, which runs on the emulated machine, fails it.
add_test(NAME windows_no_emulator_check_rejects_the_tool
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_no_emulator.sh $<TARGET_FILE:qzcfw>)
set_tests_properties(windows_no_emulator_check_rejects_the_tool PROPERTIES
  PASS_REGULAR_EXPRESSION "qzcfw\\.exe holds [0-9]+ symbols of the emulated machine")
include(${CMAKE_CURRENT_SOURCE_DIR}/win32_abi/abi.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/package/zip.cmake)
