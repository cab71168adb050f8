tandry_fuzz_target(NAME verifier_events
                   SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verifier_events_fuzz.cpp
                   DEPS verifier_csevents verifier_hashcomp quarro_go_resumetoken
                        quarro_go_shardkeys shared_logger quarro_driver_bson eventlog base)
