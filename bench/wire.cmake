tandry_bench(NAME wire SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/wire_bench.cpp
             DEPS quarro_driver_driver)
