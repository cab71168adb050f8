# Destination initialization over 1,000 empty collections between two in-process replica sets,
# beside a raw replay of the commands it sent.
tandry_bench(NAME destination_init
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/destination_init_bench.cpp
             DEPS internal_tandry internal_tandry_globalstate internal_tandry_statistics
                  internal_tandry_syncedmetadata internal_tandry_resumedata
                  internal_tandry_util_dbtypes internal_tandry_tdcontext quarro_driver_quarro
                  testcluster shared_logger eventlog base)
