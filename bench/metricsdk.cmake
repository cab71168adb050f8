tandry_bench(NAME metricsdk SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/metricsdk_bench.cpp
             DEPS internal_tandry_metricsdk)
