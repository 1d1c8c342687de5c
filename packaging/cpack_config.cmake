# Read by cpack: the packages' version from the binaries just built.
set(QUILLPOST_VERSION_FILE "${CPACK_QUILLPOST_VERSION_FILE}")
include(${CMAKE_CURRENT_LIST_DIR}/debian/version.cmake)
set(CPACK_PACKAGE_VERSION "${QUILLPOST_DEB_VERSION}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${QUILLPOST_DEB_VERSION}")
