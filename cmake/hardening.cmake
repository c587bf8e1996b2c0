# Every program is built hardened, as Debian builds its own packages: the relay is exposed to the
# internet and the camera program reads the network too. Tests and benchmarks get the same flags,
# so they run the code as it ships.
include(CheckCXXCompilerFlag)

# Position-independent programs. The static libraries end up in programs, never in a shared
# object, so they are compiled for one too (-fPIE, not CMake's -fPIC for libraries, which keeps
# the optimiser from inlining across their functions).
add_compile_options("$<$<NOT:$<IN_LIST:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY;MODULE_LIBRARY>>:-fPIE>")
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>")
add_compile_options(-fstack-protector-strong)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "OSTAVEL_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    add_compile_options(${flag})
  endif()
endforeach()
add_link_options(LINKER:-z,relro,-z,now)

# The checked string functions need the optimiser (glibc warns without it), and under a sanitizer
# they would hide the calls it checks better. Flags that set a level of their own (a distribution's
# CPPFLAGS) keep it; otherwise the level is 2 whatever the compiler predefines, undefined first
# so that a predefined one is not redefined.
# OSTAVEL_FORTIFIED tells the package's test whether to expect them (a generator expression).
set(OSTAVEL_FORTIFIED 0)
if("${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  set(OSTAVEL_FORTIFIED 1)
elseif(NOT OSTAVEL_SANITIZE)
  set(OSTAVEL_FORTIFIED "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options("$<${OSTAVEL_FORTIFIED}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
