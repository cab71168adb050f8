# Collection copy from one quarro-testd process to another, which the benchmark starts.
tandry_bench(NAME collection_copy
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/collection_copy_bench.cpp
             DEPS internal_tandry internal_tandry_partitions internal_tandry_globalstate
                  internal_tandry_statistics internal_tandry_syncedmetadata
                  internal_tandry_resumedata internal_tandry_util_dbtypes internal_tandry_tdcontext
                  quarro_driver_quarro testcluster shared_logger eventlog base)
add_dependencies(collection_copy_bench quarro-testd)
target_compile_definitions(collection_copy_bench PRIVATE
  QUARRO_TESTD_PATH="$<TARGET_FILE:quarro-testd>")
