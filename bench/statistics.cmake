tandry_bench(NAME statistics
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/statistics_bench.cpp
             DEPS internal_tandry_statistics internal_tandry_util_dbtypes internal_tandry_tdcontext
                  quarro_driver_quarro testcluster base)
