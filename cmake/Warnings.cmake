# tavrin_warnings(target): the project's warning set; -Werror under TAVRIN_WERROR.
add_library(tavrin_warnings INTERFACE)
target_compile_options(tavrin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  # A shared precompiled header that a target cannot use is a build fault, not a slow build.
  -Winvalid-pch)
# GCC 12 at -O2 reports null dereferences inside Asio's reactor and type-erased executors that
# cannot happen; the check is worth having only from GCC 13 on.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
  target_compile_options(tavrin_warnings INTERFACE -Wnull-dereference)
endif()
if(TAVRIN_WERROR)
  target_compile_options(tavrin_warnings INTERFACE -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12's known false positives in C++20 at -O2 (array-bounds and stringop-overread: the
    # same libstdc++ string copies and searches that trip stringop-overflow; mismatched-new-delete: the sized delete of an
    # Asio coroutine frame inlined into its caller, GCC bug 109224).
    target_compile_options(tavrin_warnings INTERFACE
      -Wno-error=restrict -Wno-error=maybe-uninitialized -Wno-error=stringop-overflow
      -Wno-error=array-bounds -Wno-error=stringop-overread -Wno-error=mismatched-new-delete)
  endif()
endif()

# GUI sources build with warnings but never as errors: WebKitGTK moves with security updates.
add_library(tavrin_gui_warnings INTERFACE)
target_compile_options(tavrin_gui_warnings INTERFACE -Wall -Wextra -Winvalid-pch)
