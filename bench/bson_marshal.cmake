tandry_bench(NAME bson_marshal SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bson_marshal_bench.cpp
             DEPS quarro_driver_bson quarro_driver_bsoncore base_reflect base)
