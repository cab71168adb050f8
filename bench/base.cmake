tandry_bench(NAME base SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/base_bench.cpp DEPS base)
