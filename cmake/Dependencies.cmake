find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-i18n icu-uc)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Desktop entries of the installed applications (GDesktopAppInfo).
pkg_check_modules(GIOUNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)

if(NOT TAVRIN_HEADLESS)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
endif()

# Boost's headers are slow.
add_library(tavrin_boost INTERFACE)
target_link_libraries(tavrin_boost INTERFACE Boost::json Boost::url Threads::Threads)
target_compile_definitions(tavrin_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_STD_COROUTINE)
# -pthread defines _REENTRANT, which the shared precompiled header must see the same way in every
# target (GLib's flags pass it to most of them).
target_compile_options(tavrin_boost INTERFACE -pthread)

# One precompiled header for every C++ target: tavrin_pch compiles it once and the others reuse
# it, which needs the options it was compiled with. So every target compiles position-independent
# code as a library does (-fPIC; executables still link as position-independent executables).
add_library(tavrin_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/TavrinPCH.cpp)
target_include_directories(tavrin_pch PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tavrin_pch PUBLIC tavrin_boost tavrin_deployment)
target_link_libraries(tavrin_pch PRIVATE tavrin_warnings)
target_precompile_headers(tavrin_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/TavrinPCH.hpp)

# tavrin_use_pch(target): compiles `target` with the shared precompiled header.
function(tavrin_use_pch target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  target_precompile_headers(${target} REUSE_FROM tavrin_pch)
endfunction()

# tavrin_module(target): the settings every C++ target of the project shares.
function(tavrin_module target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC tavrin_boost tavrin_deployment)
  target_link_libraries(${target} PRIVATE tavrin_warnings)
  tavrin_use_pch(${target})
endfunction()
