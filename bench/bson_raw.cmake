tandry_bench(NAME bson_raw SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bson_raw_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/allocation_counter.cpp
             DEPS quarro_driver_bsoncore)
