tandry_fuzz_target(NAME config_yaml SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_yaml_fuzz.cpp
                   DEPS internal_tandry_tdoptions quarro_go_cliapp)
