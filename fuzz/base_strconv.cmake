tandry_fuzz_target(NAME base_strconv SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/base_strconv_fuzz.cpp DEPS base)
