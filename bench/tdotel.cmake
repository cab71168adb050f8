tandry_bench(NAME tdotel SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tdotel_bench.cpp
             DEPS internal_tandry_tdotel internal_tandry_metricsdk)
