tandry_bench(NAME rest_api SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rest_api_bench.cpp
             DEPS internal_webserver internal_tandry_tdotel internal_tandry_metricsdk
                  internal_tandry_util_hostload CURL::libcurl)
