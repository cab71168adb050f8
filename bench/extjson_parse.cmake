# simdjson (found in cmake/dependencies.cmake) is a reference for this benchmark only;
# scripts/install-deps installs libsimdjson-dev.
tandry_bench(NAME extjson_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extjson_parse_bench.cpp
             DEPS quarro_driver_bson simdjson::simdjson)
