tandry_fuzz_target(NAME eventlog SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/eventlog_fuzz.cpp DEPS eventlog)
