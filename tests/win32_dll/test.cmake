# Included by tests/CMakeLists.txt for test_win32_dll: the cases write QzPfw.ini beside the
# programs, so they run one at a time.
set(QZTEST_EXTRA_PROPERTIES RESOURCE_LOCK qzpfw_ini)
