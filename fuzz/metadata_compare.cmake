tandry_fuzz_target(NAME metadata_compare
                   SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/metadata_compare_fuzz.cpp
                   DEPS verifier_metadatachecks quarro_driver_quarro quarro_driver_bson
                        shared_logger eventlog base)
