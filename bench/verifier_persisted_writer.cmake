# The verifier's persisted hash writer against a quarro-testd process, which the benchmark starts,
# beside a replay of the commands it sent over raw connections.
tandry_bench(NAME verifier_persisted_writer
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verifier_persisted_writer_bench.cpp
             DEPS verifier_aggregator verifier_persistence verifier_clientutil verifier_vsettings
                  verifier_vcontext quarro_go_clientoptions quarro_go_qsync quarro_go_uuid
                  quarro_driver_quarro quarro_driver_bson testcluster shared_logger eventlog base)
add_dependencies(verifier_persisted_writer_bench quarro-testd)
target_compile_definitions(verifier_persisted_writer_bench PRIVATE
  QUARRO_TESTD_PATH="$<TARGET_FILE:quarro-testd>")
