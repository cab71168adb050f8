tandry_fuzz_target(NAME verifier_state SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verifier_state_fuzz.cpp
                   DEPS verifier_auditor_collectionstate verifier_persistence quarro_driver_bson
                        base)
