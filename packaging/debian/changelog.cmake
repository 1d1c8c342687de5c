# Install-time script: writes changelog.gz (a native package's name) for package PKG (gzip -9n,
# as Debian wants it), one entry for the version built, dated by the
# commit (SRC is the source tree).
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)
execute_process(COMMAND git -C "${SRC}" log -1 --format=%aD OUTPUT_VARIABLE _qp_date
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _qp_rc)
if(NOT _qp_rc EQUAL 0 OR _qp_date STREQUAL "")
  string(TIMESTAMP _qp_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(_qp_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/doc/${PKG}")
file(MAKE_DIRECTORY "${_qp_dir}")
file(WRITE "${_qp_dir}/changelog"
"${PKG} (${QUILLPOST_DEB_VERSION}) unstable; urgency=medium

  * Built from the quillpost source tree.

 -- quillpost maintainers <maintainers@quillpost.app>  ${_qp_date}
")
execute_process(COMMAND gzip -9nf "${_qp_dir}/changelog" RESULT_VARIABLE _qp_rc)
if(NOT _qp_rc EQUAL 0)
  message(FATAL_ERROR "gzip ${_qp_dir}/changelog failed")
endif()
