# simdjson is a reference for this benchmark only; scripts/install-deps installs libsimdjson-dev.
find_package(simdjson REQUIRED)
tandry_bench(NAME extjson_parse SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/extjson_parse_bench.cpp
             DEPS quarro_driver_bson simdjson::simdjson)
