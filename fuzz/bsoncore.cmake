tandry_fuzz_target(NAME bsoncore SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bsoncore_fuzz.cpp DEPS quarro_driver_bsoncore)
