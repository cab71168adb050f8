# A whole sync: tandry between two quarro-testd processes beside the destination's raw insert
# rate and a naive copier, then the lag of change event application under a write workload. The
# program starts all three; scripts/bench runs it by either name, e2e_sync or e2e_sync_bench.
tandry_bench(NAME e2e_sync
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/e2e_sync_bench.cpp
             DEPS quarro_driver_quarro testcluster nlohmann_json::nlohmann_json base)
add_dependencies(e2e_sync_bench quarro-testd tandry)
target_compile_definitions(e2e_sync_bench PRIVATE
  QUARRO_TESTD_PATH="$<TARGET_FILE:quarro-testd>" TANDRY_PATH="$<TARGET_FILE:tandry>")
add_custom_command(TARGET e2e_sync_bench POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink e2e_sync_bench
          ${CMAKE_CURRENT_BINARY_DIR}/e2e_sync)
