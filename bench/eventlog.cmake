tandry_bench(NAME eventlog SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/eventlog_bench.cpp DEPS eventlog)
