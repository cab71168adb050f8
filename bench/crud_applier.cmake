# One CRUD applier's batches of update events against a quarro-testd process, which the benchmark
# starts, beside the same writes in one transaction on a raw connection.
tandry_bench(NAME crud_applier
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crud_applier_bench.cpp
             DEPS internal_tandry_cea internal_tandry_cea_stats internal_tandry_globalstate
                  internal_tandry_util_dbtypes internal_tandry_tdcontext quarro_driver_quarro
                  quarro_driver_bsoncore testcluster shared_logger eventlog base)
add_dependencies(crud_applier_bench quarro-testd)
target_compile_definitions(crud_applier_bench PRIVATE
  QUARRO_TESTD_PATH="$<TARGET_FILE:quarro-testd>")
