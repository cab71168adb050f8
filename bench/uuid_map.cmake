tandry_bench(NAME uuid_map
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/uuid_map_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/allocation_counter.cpp
             DEPS internal_tandry_globalstate internal_tandry_tdcontext base)
