# The manual pages (man/) and shell completions (completions/): installed
# where man, bash-completion, zsh and fish look for them, and checked by
# the tests (lint, the pages against the binaries, the completions against
# the pages). Components: "quillpost" for the program, quillpost-mcp and
# quillpost-hook; "quillpost-server" for the service.
include(GNUInstallDirs)

# Pages are installed compressed, as Debian wants them (gzip -n: no name
# or time stamp, so the same page gives the same bytes).
set(QUILLPOST_MAN_PAGES
  man/quillpost.1
  man/quillpost-hook.1
  man/quillpost-mcp.1
  man/quillpost-server.8
)
find_program(GZIP gzip REQUIRED)
set(_man_gz "")
foreach(page ${QUILLPOST_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\." "" section ${name})
  set(gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/${page} > ${gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/${page}
    COMMENT "Compressing ${name}")
  list(APPEND _man_gz ${gz})
  set(component quillpost)
  if(name MATCHES "^quillpost-server\\.")
    set(component quillpost-server)
  endif()
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(quillpost_man ALL DEPENDS ${_man_gz})

# bash-completion loads completions/<command> for the command being
# completed; the one script serves all four, so it goes under each name.
foreach(name quillpost quillpost-mcp quillpost-hook quillpost-server)
  set(component quillpost)
  if(name STREQUAL "quillpost-server")
    set(component quillpost-server)
  endif()
  install(FILES completions/quillpost.bash RENAME ${name}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT ${component})
  install(FILES completions/fish/${name}.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT ${component})
endforeach()
install(FILES completions/_quillpost
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT quillpost)
install(FILES completions/_quillpost-server
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT quillpost-server)

if(QUILLPOST_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(MANDOC mandoc REQUIRED)
  find_program(BASH bash REQUIRED)
  add_test(NAME man_lint COMMAND ${BASH} ${CMAKE_SOURCE_DIR}/man/lint.sh ${CMAKE_SOURCE_DIR})
  # Runs the four binaries (flag probes that end at the parser).
  add_test(NAME man_pages_flags
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/man/check_pages.py ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  add_test(NAME completion_bash
           COMMAND ${BASH} ${CMAKE_SOURCE_DIR}/completions/bash_completion_test.sh ${CMAKE_SOURCE_DIR})
  # The flags bash, fish and zsh complete against the pages (a shell that
  # is not installed is left out).
  add_test(NAME completion_flags
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/completions/check_completions.py ${CMAKE_SOURCE_DIR})
  # The install rules: every page and completion where it is looked for.
  add_test(NAME docs_install COMMAND ${BASH} ${CMAKE_SOURCE_DIR}/completions/install_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(man_lint man_pages_flags completion_bash completion_flags docs_install PROPERTIES TIMEOUT 120)
  set_tests_properties(man_lint completion_bash completion_flags PROPERTIES LABELS unit)
  set_tests_properties(man_pages_flags docs_install PROPERTIES LABELS "program;service")
endif()
