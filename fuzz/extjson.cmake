tandry_fuzz_target(NAME extjson SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extjson_fuzz.cpp DEPS quarro_driver_bson)
