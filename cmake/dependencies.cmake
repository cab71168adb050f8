# Every third-party package of the tree, found once, before any directory is added. The imported
# targets are global, so each directory links them by name (OpenSSL::SSL, PkgConfig::TANDRY_ZSTD)
# without a find call of its own.
#
# Why it matters: a configure must produce the compile commands the last one did, or the build
# after it recompiles what those commands touch. pkg_check_modules takes one of two roads: on the
# first call for a prefix it runs pkg-config and moves "-isystem DIR" flags into the target's
# include directories (in the calling directory's scope only); on any later call, in another
# directory or another configure, it builds the target from the cached results, where the same
# flags stay compile options. krb5-gssapi's flags are such ("-isystem /usr/include/mit-krb5"),
# and with a check in two directories a fresh tree's second configure changed some 230 compile
# commands. So each module is checked here, once, and its cached check is dropped first, so that
# every configure takes the first road. scripts/test configures again after its build and fails
# if ninja then finds work (cmake/README.md).

set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_library(TANDRY_SNAPPY_LIB snappy REQUIRED)

# tandry_pkg_modules(PREFIX MODULES...): the global imported target PkgConfig::PREFIX of the
# pkg-config modules, from a fresh pkg-config run.
function(tandry_pkg_modules prefix)
  unset(__pkg_config_checked_${prefix} CACHE)
  pkg_check_modules(${prefix} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
endfunction()

# cpp-httplib's flags define CPPHTTPLIB_OPENSSL_SUPPORT and its siblings: every user of the header
# must take them through this target, or its class layout differs from the library's.
tandry_pkg_modules(TANDRY_HTTPLIB cpp-httplib)
tandry_pkg_modules(TANDRY_IDN libidn)
tandry_pkg_modules(TANDRY_GSSAPI krb5-gssapi)
tandry_pkg_modules(TANDRY_PCRE2 libpcre2-8)
tandry_pkg_modules(TANDRY_ICU icu-i18n icu-uc)
tandry_pkg_modules(TANDRY_ZSTD libzstd)

if(TANDRY_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()

if(TANDRY_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # A reference for the Extended JSON parse benchmark only.
  find_package(simdjson REQUIRED)
endif()
