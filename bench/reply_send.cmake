# A cursor reply of 10 MB sent over loopback TCP by the test cluster's send paths.
tandry_bench(NAME reply_send SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reply_send_bench.cpp
             DEPS testcluster quarro_driver_bsoncore)
