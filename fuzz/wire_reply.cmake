tandry_fuzz_target(NAME wire_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wire_reply_fuzz.cpp DEPS quarro_driver_driver)
