# The verifier's metadata checker between two quarro-testd processes, which the benchmark starts.
tandry_bench(NAME metadata_checker
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/metadata_checker_bench.cpp
             DEPS verifier_metadatachecks verifier_watcher verifier_vcontext verifier_vsettings
                  quarro_go_quarroext_index quarro_driver_quarro testcluster shared_collectionnames shared_logger eventlog
                  base)
add_dependencies(metadata_checker_bench quarro-testd)
target_compile_definitions(metadata_checker_bench PRIVATE
  QUARRO_TESTD_PATH="$<TARGET_FILE:quarro-testd>")
