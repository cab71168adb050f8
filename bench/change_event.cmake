tandry_bench(NAME change_event
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/change_event_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/allocation_counter.cpp
             DEPS internal_tandry_eventutil internal_tandry_cea_types internal_tandry_cea_payload
                  internal_tandry_tdcontext quarro_driver_bson quarro_driver_bsoncore base)
