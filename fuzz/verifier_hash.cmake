tandry_fuzz_target(NAME verifier_hash SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verifier_hash_fuzz.cpp
                   DEPS verifier_hashcomp quarro_go_shardkeys eventlog)
