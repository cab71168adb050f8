tandry_fuzz_target(NAME index_info SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/index_info_fuzz.cpp
                   DEPS internal_tandry_indexcatalog internal_tandry_cea_coalesce
                        internal_tandry_cea_writeop internal_tandry_cea_types
                        internal_tandry_cea_payload internal_tandry_invariant
                        internal_tandry_tdcontext quarro_driver_bson eventlog base)
