tandry_fuzz_target(NAME uuid SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uuid_fuzz.cpp DEPS quarro_go_uuid)
