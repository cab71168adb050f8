tandry_fuzz_target(NAME change_event SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/change_event_fuzz.cpp
                   DEPS internal_tandry_eventutil internal_tandry_cea_types internal_tandry_cea_payload
                        internal_tandry_tdcontext quarro_go_resumetoken quarro_driver_bson
                        quarro_driver_bsoncore eventlog base)
