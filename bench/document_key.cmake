tandry_bench(NAME document_key SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/document_key_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/allocation_counter.cpp
             DEPS quarro_go_dockeys quarro_go_shardkeys quarro_driver_bsoncore)
