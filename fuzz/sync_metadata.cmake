tandry_fuzz_target(NAME sync_metadata SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sync_metadata_fuzz.cpp
                   DEPS internal_tandry_globalstate internal_tandry_resumedata
                        internal_tandry_partitions internal_tandry_namespacefilter
                        internal_tandry_statistics quarro_driver_bson base)
