tandry_bench(NAME client_read SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_read_bench.cpp
             DEPS quarro_driver_quarro testcluster quarro_driver_bson quarro_driver_bsoncore
                  base_reflect base)
