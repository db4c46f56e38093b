# Included by tests/CMakeLists.txt for test_tool: the tool's status lookup, checked against the
# public header read as text (a Wine path in the Windows build: Wine sees the host's / as Z:); and
# the JSON schema test, which runs the Linux tool (the Windows build's tool is checked by the scripts).
target_sources(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/qzcfw/status.cpp)
target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
if(WIN32)
  set(QZ_PUBLIC_HEADER "Z:${PROJECT_SOURCE_DIR}/include/qzwfpapi.h")
else()
  set(QZ_PUBLIC_HEADER "${PROJECT_SOURCE_DIR}/include/qzwfpapi.h")
endif()
target_compile_definitions(test_${name} PRIVATE QZ_PUBLIC_HEADER="${QZ_PUBLIC_HEADER}" QZCFW_PATH="$<TARGET_FILE:qzcfw>"
                                                QZ_README="${PROJECT_SOURCE_DIR}/README.md" QZ_EXAMPLES="${PROJECT_SOURCE_DIR}/examples")
target_link_libraries(test_${name} PRIVATE qz_header_only)
add_dependencies(test_${name} qzcfw)
