tandry_fuzz_target(NAME testcluster_agg SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/testcluster_agg_fuzz.cpp DEPS testcluster_query)
