tandry_fuzz_target(NAME testcluster_auth SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/testcluster_auth_fuzz.cpp DEPS testcluster)
