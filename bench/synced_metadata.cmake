tandry_bench(NAME synced_metadata
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/synced_metadata_bench.cpp
             DEPS internal_tandry_syncedmetadata internal_tandry_tdcontext quarro_driver_quarro
                  testcluster base)
