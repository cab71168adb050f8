tandry_fuzz_target(NAME marshal SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/marshal_fuzz.cpp DEPS quarro_driver_bson)
