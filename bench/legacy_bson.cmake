tandry_bench(NAME legacy_bson SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/legacy_bson_bench.cpp
             DEPS legacybson_bson legacybson_bsoncore legacybson_bson_bsonrw quarro_driver_bsoncore quarro_driver_bson)
