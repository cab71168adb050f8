tandry_bench(NAME retry
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/retry_bench.cpp
             DEPS internal_tandry_retry internal_tandry_tdcontext quarro_driver_quarro testcluster
                  base)
