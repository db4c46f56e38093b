# Included by tests/windows.cmake after win32_abi/abi.cmake (its kernel32.lib): the zip of
# make package-windows, consumed as its users do (tests/package/check_zip.sh).
add_test(NAME windows_zip_consumers
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_zip.sh ${QZ_PACKAGE_ZIP} ${CMAKE_CURRENT_BINARY_DIR}/windows_zip
          ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/win32_abi/kernel32.lib ${QZ_VERSION_COMMAS})
set_tests_properties(windows_zip_consumers PROPERTIES FIXTURES_REQUIRED wine
  FAIL_REGULAR_EXPRESSION "FAILED|unimplemented function|Unhandled exception")
