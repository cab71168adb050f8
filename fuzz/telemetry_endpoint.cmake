tandry_fuzz_target(NAME telemetry_endpoint
                   SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/telemetry_endpoint_fuzz.cpp
                   DEPS shared_telemetry base_url base)
