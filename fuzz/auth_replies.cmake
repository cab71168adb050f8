tandry_fuzz_target(NAME auth_replies SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auth_replies_fuzz.cpp
                   DEPS quarro_driver_driver_auth quarro_driver_internal_credproviders
                        quarro_driver_internal_aws_credentials quarro_driver_quarro_options
                        quarro_driver_bsoncore base)
