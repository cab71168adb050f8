tandry_bench(NAME cea_handoff
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cea_handoff_bench.cpp
             DEPS internal_tandry_cea internal_tandry_eventutil internal_tandry_syncedmetadata
                  internal_tandry_statistics internal_tandry_globalstate internal_tandry_tdcontext
                  quarro_driver_quarro quarro_driver_bsoncore testcluster base)
