# End-to-end lag of change event application between two quarro-testd processes, which the
# benchmark starts, under a load generator held at the source's peak write rate.
tandry_bench(NAME cea_lag
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cea_lag_bench.cpp
             DEPS internal_tandry internal_tandry_cea internal_tandry_globalstate
                  internal_tandry_syncedmetadata internal_tandry_resumedata
                  internal_tandry_statistics internal_tandry_util_dbtypes internal_tandry_tdcontext
                  quarro_driver_quarro quarro_driver_bsoncore testcluster shared_logger eventlog
                  base)
add_dependencies(cea_lag_bench quarro-testd)
target_compile_definitions(cea_lag_bench PRIVATE
  QUARRO_TESTD_PATH="$<TARGET_FILE:quarro-testd>")
