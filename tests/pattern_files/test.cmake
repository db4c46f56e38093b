# Crafted containers come from the application-list tests' builder, which follows the file layout
# independently of the library's writers.
target_sources(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/applist/applist_support.cpp)
