# Pattern files for the pattern exports come from the application-list tests' container builder.
target_sources(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/applist/applist_support.cpp)
