# The shipped example lists are loaded by the tests.
target_compile_definitions(test_${name} PRIVATE QZ_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
