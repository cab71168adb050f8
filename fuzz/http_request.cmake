tandry_fuzz_target(NAME http_request SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_request_fuzz.cpp
                   DEPS internal_webserver)
