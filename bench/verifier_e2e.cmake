# The embedded verifier from Run to commit readiness between two quarro-testd processes, which the
# benchmark starts.
tandry_bench(NAME verifier_e2e
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verifier_e2e_bench.cpp
             DEPS verifier internal_tandry_hiddenflags internal_tandry_tdcontext
                  quarro_driver_quarro testcluster shared_logger eventlog base)
add_dependencies(verifier_e2e_bench quarro-testd)
target_compile_definitions(verifier_e2e_bench PRIVATE
  QUARRO_TESTD_PATH="$<TARGET_FILE:quarro-testd>")
