tandry_fuzz_target(NAME ddl_op_desc SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ddl_op_desc_fuzz.cpp
                   DEPS internal_tandry_eventutil internal_tandry_cea_types
                        internal_tandry_cea_payload quarro_driver_bson eventlog base)
