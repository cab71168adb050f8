# The verifier's change stream reader on an in-process test cluster beside the client's plain read
# of the same stream.
tandry_bench(NAME verifier_reader
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/verifier_reader_bench.cpp
             DEPS verifier_csr verifier_namespacefilter verifier_watcher verifier_vsettings
                  verifier_vcontext quarro_go_clienttype quarro_go_versions quarro_driver_quarro
                  quarro_driver_bson testcluster shared_logger eventlog base)
