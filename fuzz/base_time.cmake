tandry_fuzz_target(NAME base_time SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/base_time_fuzz.cpp DEPS base)
