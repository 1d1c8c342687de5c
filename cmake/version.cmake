# Writes OUT (from TEMPLATE) with the version: OVERRIDE when given, else the first seven
# hex digits of the checkout's HEAD, else a stable fallback.
set(v "${OVERRIDE}")
if(v STREQUAL "")
  execute_process(COMMAND git -C ${SRC} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE v OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(v "")
  endif()
endif()
if(OVERRIDE STREQUAL "")
  if(NOT v MATCHES "^[0-9a-f]+$")
    set(v "0000000")
  endif()
  string(SUBSTRING "${v}" 0 7 v)
endif()
set(QUILLPOST_VERSION "${v}")
# TEMPLATE picks the source to fill (the program's by default).
if(NOT TEMPLATE)
  set(TEMPLATE ${SRC}/cli/version.cc.in)
endif()
configure_file(${TEMPLATE} ${OUT}.tmp @ONLY)
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
