# The buffer service writes to a quarro-testd process, which the benchmark starts.
tandry_bench(NAME buffer_service
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/buffer_service_bench.cpp
             DEPS internal_tandry_bufferservice internal_tandry_globalstate
                  internal_tandry_util_dbtypes internal_tandry_tdcontext quarro_driver_quarro
                  testcluster shared_logger eventlog base)
add_dependencies(buffer_service_bench quarro-testd)
target_compile_definitions(buffer_service_bench PRIVATE
  QUARRO_TESTD_PATH="$<TARGET_FILE:quarro-testd>")
