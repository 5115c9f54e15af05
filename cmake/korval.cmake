# Shared build settings for every target of the project.

# Warnings are errors on every build, native and cross.
function(korval_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Library code is a C-like subset: no exceptions, no RTTI.
function(korval_library_flags target)
  korval_warnings(${target})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()

# Windows binaries carry their runtime with them, so Wine and hosts need nothing beside them.
function(korval_static_runtime target)
  if(WIN32)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  endif()
endfunction()

