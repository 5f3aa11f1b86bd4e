# Third-party libraries, all from the distribution except the post-quantum sources
# that scripts/fetch-pqclean unpacks outside git.

find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json url)
find_package(OpenSSL 3.0 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(BZip2 REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
# The extension modules are built for the distribution's Python, which runs the test suites.
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)

include(GoogleTest)

set(DADUR_PQCLEAN_DIR "${PROJECT_SOURCE_DIR}/.cache/pqclean/src" CACHE PATH
    "Unpacked post-quantum sources (scripts/fetch-pqclean)")
if(NOT EXISTS "${DADUR_PQCLEAN_DIR}/common/fips202.c")
  message(FATAL_ERROR "post-quantum sources missing in ${DADUR_PQCLEAN_DIR}: run scripts/setup")
endif()
