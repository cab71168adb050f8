tandry_bench(NAME collation_translate
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/collation_translate_bench.cpp
             DEPS internal_tandry_collation internal_tandry_util_dbtypes internal_tandry_tdcontext
                  quarro_driver_quarro testcluster shared_logger eventlog base_reflect base)
