tandry_fuzz_target(NAME base_format SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/base_format_fuzz.cpp DEPS base)
