tandry_fuzz_target(NAME value_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/value_reader_fuzz.cpp DEPS quarro_driver_bson)
