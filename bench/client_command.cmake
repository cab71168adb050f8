tandry_bench(NAME client_command
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_command_bench.cpp
             DEPS quarro_driver_quarro testcluster base_reflect base)
