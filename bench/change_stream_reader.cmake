# A change stream reader of change event application against a quarro-testd process, which the
# benchmark starts, beside the same stream read on a raw connection.
tandry_bench(NAME change_stream_reader
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/change_stream_reader_bench.cpp
             DEPS internal_tandry internal_tandry_cea internal_tandry_globalstate
                  internal_tandry_syncedmetadata internal_tandry_resumedata
                  internal_tandry_util_dbtypes internal_tandry_tdcontext quarro_driver_quarro
                  quarro_driver_bsoncore testcluster shared_logger eventlog base)
add_dependencies(change_stream_reader_bench quarro-testd)
target_compile_definitions(change_stream_reader_bench PRIVATE
  QUARRO_TESTD_PATH="$<TARGET_FILE:quarro-testd>")
