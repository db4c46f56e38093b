# The JSON schema test runs the Linux tool; the Windows build's tool is checked by the scripts.
target_compile_definitions(test_${name} PRIVATE QZCFW_PATH="$<TARGET_FILE:qzcfw>" QZ_README="${PROJECT_SOURCE_DIR}/README.md"
                                                QZ_EXAMPLES="${PROJECT_SOURCE_DIR}/examples")
target_link_libraries(test_${name} PRIVATE qz_header_only)
add_dependencies(test_${name} qzcfw)
