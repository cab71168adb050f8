tandry_bench(NAME testcluster SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/testcluster_bench.cpp
             DEPS testcluster quarro_driver_bsoncore)
