# Provides CURL::libcurl as a lean static libcurl built from Debian's curl
# source package by scripts/build-lean-curl.sh (HTTP and HTTPS only), with
# OpenSSL linked statically too, and nghttp2 and zlib statically where
# their archives are installed. The build runs while configuring, once per
# curl version: its result is kept in QUILLPOST_DEPS_DIR and shared by
# every build directory. Configuring fails when it cannot be built.

set(QUILLPOST_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH
    "Where the lean libcurl is built and kept, shared by build directories")

set(_lean_curl_script "${CMAKE_SOURCE_DIR}/scripts/build-lean-curl.sh")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_lean_curl_script}")
message(STATUS "Lean libcurl: building or reusing it in ${QUILLPOST_DEPS_DIR}")
execute_process(
  COMMAND bash "${_lean_curl_script}" "${QUILLPOST_DEPS_DIR}"
  OUTPUT_VARIABLE _lean_curl_prefix
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _lean_curl_result)
if(NOT _lean_curl_result EQUAL 0 OR NOT EXISTS "${_lean_curl_prefix}/lib/libcurl.a")
  message(FATAL_ERROR "Building the lean libcurl failed (see above). scripts/install-deps.sh "
                      "installs what it needs; -DQUILLPOST_SYSTEM_CURL=ON uses the system's libcurl instead.")
endif()
message(STATUS "Lean libcurl: ${_lean_curl_prefix}")

# The same OpenSSL and zlib serve every target (the tests' own server too),
# so one copy of each is in a program.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
set(ZLIB_USE_STATIC_LIBS TRUE)
find_package(ZLIB REQUIRED)
find_library(QUILLPOST_NGHTTP2_LIBRARY NAMES libnghttp2.a nghttp2 REQUIRED)
find_package(Threads REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${_lean_curl_prefix}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_lean_curl_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${QUILLPOST_NGHTTP2_LIBRARY};OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
