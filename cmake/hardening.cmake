# The shipped binaries are built hardened the way Debian's hardening flags
# (dpkg-buildflags with hardening=+all) build a package's: position
# independent (PIE), full RELRO with immediate binding, the strong stack
# protector, format-string checks and, where the code is optimised,
# _FORTIFY_SOURCE=2. The package build (scripts/package.sh) passes Debian's
# flags on top; these make the everyday build the same, so the ctest test
# `hardening` checks binaries made like the shipped ones.
#
# Relative relocations are packed (DT_RELR; binutils 2.38 and glibc 2.36
# on): a PIE program would otherwise hand the dynamic loader some 20,000
# of them at every start (libcurl, OpenSSL and the C++ runtime are linked
# in), which is most of what linking without PIE used to save.
#
# Every program is linked so; the compile flags go to the code that ships
# (quillpost_harden below), which leaves the tests' own objects as they are.
add_link_options(-pie -Wl,-z,relro -Wl,-z,now -Wl,-z,pack-relative-relocs)

# Compiles the given targets' own sources hardened.
function(quillpost_harden)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE -fPIE -fstack-protector-strong -Wformat -Werror=format-security)
    # _FORTIFY_SOURCE needs optimisation (glibc warns without it) and is
    # left to the sanitizers' own checks in their builds. Flags given from
    # outside that set it already (the package build's CPPFLAGS) win.
    if(NOT QUILLPOST_SANITIZE AND NOT QUILLPOST_FUZZ AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
      target_compile_definitions(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:_FORTIFY_SOURCE=2>)
    endif()
  endforeach()
endfunction()
