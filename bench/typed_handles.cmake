tandry_bench(NAME typed_handles
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/typed_handles_bench.cpp
             DEPS internal_tandry_util_dbtypes internal_tandry_tdcontext quarro_driver_quarro
                  testcluster shared_logger eventlog base_reflect base)
