tandry_fuzz_target(NAME value_utilities SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/value_utilities_fuzz.cpp
                   DEPS quarro_go_versions quarro_go_quarroext_versioninfo quarro_go_quarroext
                        internal_tandry quarro_go_bsonext quarro_go_dockeys quarro_go_bsontools
                        quarro_go_quarroext_index quarro_driver_bson)
