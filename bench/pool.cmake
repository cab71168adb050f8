tandry_bench(NAME pool
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pool_bench.cpp
             DEPS quarro_driver_driver_topology testcluster)
