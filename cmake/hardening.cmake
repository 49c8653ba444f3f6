# Release-quality hardening for every target: fortified libc calls, stack protector, stack clash
# protection, control-flow protection, PIE, full RELRO with immediate binding and no executable
# stack. The daemon faces the network and starts as root, so the packaged binary gets all of it.
#
# On by default for Release and RelWithDebInfo; Debug keeps plain code for the debugger, and
# -DREDIRECTOR_HARDENING=OFF turns it off everywhere. Included before any target is defined, so
# the directory-wide options below reach all of them.
option(REDIRECTOR_HARDENING "Harden Release and RelWithDebInfo builds" ON)

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

if(REDIRECTOR_HARDENING)
  set(_redirector_hardened_configs "$<CONFIG:Release,RelWithDebInfo>")

  set(_redirector_hardening_compile -fstack-protector-strong)
  # glibc only fortifies calls when the code is optimised, which both hardened configurations
  # are. Undefined first, because some toolchains predefine it and a second definition warns.
  # The sanitizers (also those of the fuzzing build) intercept the same calls and check them
  # themselves; fortified wrappers would hide those calls from them.
  if(NOT REDIRECTOR_SANITIZE AND NOT REDIRECTOR_FUZZ)
    list(PREPEND _redirector_hardening_compile -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  # Control-flow protection only takes effect when every object of the program carries the
  # IBT/SHSTK mark. Debian 12's C start files do not, so there the program stays unmarked; the
  # code is ready for a toolchain whose start files do.
  foreach(_flag -fstack-clash-protection -fcf-protection=full)
    string(MAKE_C_IDENTIFIER "REDIRECTOR_HAS${_flag}" _var)
    check_cxx_compiler_flag(${_flag} ${_var})
    if(${_var})
      list(APPEND _redirector_hardening_compile ${_flag})
    endif()
  endforeach()
  add_compile_options("$<${_redirector_hardened_configs}:${_redirector_hardening_compile}>")

  # Full RELRO: the GOT is read-only once the loader has resolved every symbol at start-up.
  add_link_options("$<${_redirector_hardened_configs}:LINKER:-z,relro,-z,now,-z,noexecstack>")

  # PIE for every executable, so that ASLR also moves the program's own code. Static libraries
  # are then compiled position-independent too, as they are linked into those executables.
  check_pie_supported(LANGUAGES CXX)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  else()
    message(WARNING "The toolchain cannot link position-independent executables")
  endif()
endif()
