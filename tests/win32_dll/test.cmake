# Included by tests/CMakeLists.txt for test_win32_dll: the cases write QzPfw.ini beside the
# programs, so they run one at a time.
set(QZTEST_EXTRA_PROPERTIES RESOURCE_LOCK qzpfw_ini)
# The version resources of the DLL and the tool, against the project's version.
target_compile_definitions(test_${name} PRIVATE QZ_FILE_VERSION=${QZ_VERSION_COMMAS})
target_link_libraries(test_${name} PRIVATE version)
add_dependencies(test_${name} qzcfw)
