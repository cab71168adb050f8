tandry_bench(NAME extjson_write SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extjson_write_bench.cpp
             DEPS quarro_driver_bson)
