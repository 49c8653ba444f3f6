# One place for the project's warning set, so every target is held to the same standard.
option(REDIRECTOR_WERROR "Treat compiler warnings as errors" OFF)

function(redirector_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(REDIRECTOR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
