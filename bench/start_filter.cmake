# A start request with an include list of 1,000, 10,000 and 100,000 databases between two
# in-process replica sets, beside one without a filter; and the filter's folding and fragments.
tandry_bench(NAME start_filter
             SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/start_filter_bench.cpp
             DEPS internal_tandry internal_tandry_namespacefilter internal_webserver_api
                  testcluster shared_logger eventlog base)
