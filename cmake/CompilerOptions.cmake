# Flags for the project's own targets. Results must be bit-exact where a
# formula fixes the order of operations: no FMA contraction, no fast-math.
# SIMD kernels are chosen at run time, so nothing here targets the build host.

# Warnings as errors, for the test and CI builds: they use the compiler the
# code is checked against. Off by default, so that an installation with
# another compiler (and its own warnings) still builds.
option(ORRIMUND_WERROR "Treat warnings in the project's own targets as errors" OFF)

function(orrimund_target_defaults target)
  # -fno-semantic-interposition: the core is linked statically into one
  # module, so its functions may be inlined across the position-independent
  # code that the module needs.
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:C,CXX>:-ffp-contract=off -fno-fast-math -fno-semantic-interposition
    -Wall -Wextra>)
  if(ORRIMUND_WERROR)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-Werror>)
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-O3>)
  endif()
endfunction()
