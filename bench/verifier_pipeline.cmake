tandry_bench(NAME verifier_pipeline
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verifier_pipeline_bench.cpp
             DEPS verifier_hashcontrol verifier_aggregator verifier_initialhasher
                  verifier_persistence verifier_watcher quarro_driver_quarro testcluster
                  quarro_driver_bson quarro_driver_bsoncore base_reflect base)
