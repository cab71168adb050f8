tandry_bench(NAME change_stream
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/change_stream_bench.cpp
             DEPS quarro_driver_quarro quarro_driver_bson quarro_driver_bsoncore base_reflect
                  testcluster)
