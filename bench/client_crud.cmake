tandry_bench(NAME client_crud SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_crud_bench.cpp
             DEPS quarro_driver_quarro testcluster)
