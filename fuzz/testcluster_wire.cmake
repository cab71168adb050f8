tandry_fuzz_target(NAME testcluster_wire SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/testcluster_wire_fuzz.cpp DEPS testcluster)
