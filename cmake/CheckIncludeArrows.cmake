# cmake -DSOURCE_DIR=<repo> -P CheckIncludeArrows.cmake
# Checks that each module includes only the modules it may depend on; the arrows run one way:
#   foundation     -> foundation
#   logic library  -> foundation
#   platform       -> foundation, logic library
#   app            -> everything but the stand-ins
#   service        -> foundation, platform
#   stand-ins      -> foundation
#   payment UI     -> foundation, logic library (its gtk/ backend counts as the app)
#   update helper  -> foundation, logic library, platform
#   tests, benches -> anything (not checked)
# A module may always include itself, and everything may include the generated deployment values
# ("tavrin/..."). Lists every include that breaks an arrow and fails when there is one.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "pass -DSOURCE_DIR=<the repository>")
endif()

set(foundation_dirs common text json yaml files concurrency crypto)
set(foundation_prefixes "")
foreach(dir IN LISTS foundation_dirs)
  list(APPEND foundation_prefixes "TAVRINMacRoutingCore/${dir}/")
endforeach()

# The module a repository path belongs to, or empty when it is not checked.
function(module_of path out)
  foreach(prefix IN LISTS foundation_prefixes)
    if(path MATCHES "^${prefix}")
      set(${out} foundation PARENT_SCOPE)
      return()
    endif()
  endforeach()
  if(path MATCHES "^TAVRINMacRoutingCore/")
    set(${out} logic PARENT_SCOPE)
  elseif(path MATCHES "^platform/")
    set(${out} platform PARENT_SCOPE)
  elseif(path MATCHES "^tavrin-service/")
    set(${out} service PARENT_SCOPE)
  elseif(path MATCHES "^standins/")
    set(${out} standins PARENT_SCOPE)
  elseif(path MATCHES "^TAVRINMacPaymentUI/gtk/")
    set(${out} app PARENT_SCOPE)
  elseif(path MATCHES "^TAVRINMacPaymentUI/")
    set(${out} paymentui PARENT_SCOPE)
  elseif(path MATCHES "^TAVRINMacUpdateHelper/")
    set(${out} updatehelper PARENT_SCOPE)
  elseif(path MATCHES "^TAVRIN[A-Za-z]*/")
    set(${out} app PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(allowed_foundation foundation)
set(allowed_logic foundation logic)
set(allowed_platform foundation logic platform)
set(allowed_app foundation logic platform app service paymentui updatehelper)
set(allowed_service foundation platform service)
set(allowed_standins foundation standins)
set(allowed_paymentui foundation logic paymentui)
set(allowed_updatehelper foundation logic platform updatehelper)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/TAVRIN*/*.cpp ${SOURCE_DIR}/TAVRIN*/*.hpp ${SOURCE_DIR}/TAVRIN*/*.h
  ${SOURCE_DIR}/TAVRIN*/*.inc ${SOURCE_DIR}/TAVRIN*/*.in
  ${SOURCE_DIR}/platform/*.cpp ${SOURCE_DIR}/platform/*.hpp ${SOURCE_DIR}/platform/*.in
  ${SOURCE_DIR}/tavrin-service/*.cpp ${SOURCE_DIR}/tavrin-service/*.hpp
  ${SOURCE_DIR}/tavrin-service/*.in
  ${SOURCE_DIR}/standins/*.cpp ${SOURCE_DIR}/standins/*.hpp ${SOURCE_DIR}/standins/*.in)

set(broken 0)
foreach(source IN LISTS sources)
  module_of("${source}" from)
  if(from STREQUAL "")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" included "${line}")
    # Own-folder includes and the generated deployment values.
    if(NOT included MATCHES "/" OR included MATCHES "^tavrin/")
      continue()
    endif()
    if(included MATCHES "^(tests|bench)/")
      set(to tests)
    else()
      module_of("${included}" to)
      if(to STREQUAL "")
        continue()
      endif()
    endif()
    if(NOT to IN_LIST allowed_${from})
      message("${source}: the ${from} module includes ${included} (${to})")
      math(EXPR broken "${broken} + 1")
    endif()
  endforeach()
endforeach()

if(broken GREATER 0)
  message(FATAL_ERROR "${broken} include(s) against the module arrows")
endif()
message(STATUS "Include arrows hold")
