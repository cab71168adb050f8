tandry_bench(NAME command_roundtrip
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/command_roundtrip_bench.cpp
             DEPS quarro_driver_driver quarro_driver_driver_operation quarro_driver_driver_topology
                  testcluster)
