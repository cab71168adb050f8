tandry_bench(NAME verifier_hash SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verifier_hash_bench.cpp
             DEPS verifier_hashcomp quarro_go_shardkeys quarro_driver_bsoncore)
