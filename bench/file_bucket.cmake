tandry_bench(NAME file_bucket SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_bucket_bench.cpp
             DEPS quarro_driver_quarro testcluster base_reflect base)
