# Sets QUILLPOST_DEB_VERSION, the packages' version 0.1.0+git<hash>, from
# the hash built into the binaries: the generated version.cc named by
# QUILLPOST_VERSION_FILE (so `quillpost version` and the package agree).
file(STRINGS "${QUILLPOST_VERSION_FILE}" _qp_line REGEX "version = \"")
if(NOT _qp_line MATCHES "\"([^\"]+)\"")
  message(FATAL_ERROR "no version in ${QUILLPOST_VERSION_FILE}: build the binaries first")
endif()
set(QUILLPOST_DEB_VERSION "0.1.0+git${CMAKE_MATCH_1}")
