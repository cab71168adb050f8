tandry_fuzz_target(NAME rest_bodies SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rest_bodies_fuzz.cpp
                   DEPS internal_webserver internal_tandry_shardingoption)
