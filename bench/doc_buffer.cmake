tandry_bench(NAME doc_buffer
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/doc_buffer_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/allocation_counter.cpp
             DEPS internal_tandry_dbp shared_logger)
