# Included by tests/CMakeLists.txt for test_win32_sdk: the seam's header, read as text to find
# every constant it declares (a Wine path: Wine sees the host's / as Z:).
target_compile_definitions(test_${name} PRIVATE QZ_FWP_HEADER="Z:${PROJECT_SOURCE_DIR}/src/os/fwp.h")
