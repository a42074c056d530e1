# The signed build manifest beside the executables of bin/: the SHA-256 of each, signed with
# the key TAVRIN_MANIFEST_SIGNING_KEY names (the development key in development builds).
add_executable(tavrin-sign-manifest ${CMAKE_CURRENT_LIST_DIR}/manifest/SignManifest.cpp)
tavrin_module(tavrin-sign-manifest)
target_link_libraries(tavrin-sign-manifest PRIVATE TAVRINMacRoutingCore)
set_target_properties(tavrin-sign-manifest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(_manifest ${TAVRIN_STAGE_DIR}/bin/tavrin-manifest.json)
set(_manifest_names TAVRINMac TAVRINService TAVRINCore TAVRINPrivilegedHelper)
set(_manifest_depends tavrin-sign-manifest TAVRINMac TAVRINService TAVRINPrivilegedHelper)
if(TARGET TAVRINCore AND NOT TAVRIN_CORE_BINARY)
  list(APPEND _manifest_depends TAVRINCore)
else()
  list(APPEND _manifest_depends tavrin_staged_core)
endif()
if(TAVRIN_MANIFEST_SIGNING_KEY_EFFECTIVE STREQUAL "")
  message(WARNING "No TAVRIN_MANIFEST_SIGNING_KEY: this build has no build manifest, and its "
    "application refuses to start the service")
else()
  add_custom_command(OUTPUT ${_manifest}
    COMMAND tavrin-sign-manifest --key ${TAVRIN_MANIFEST_SIGNING_KEY_EFFECTIVE}
      --public ${TAVRIN_MANIFEST_PUBLIC_KEY_EFFECTIVE} --bin ${TAVRIN_STAGE_DIR}/bin
      --out ${_manifest} ${_manifest_names}
    DEPENDS ${_manifest_depends} ${TAVRIN_MANIFEST_SIGNING_KEY_EFFECTIVE}
      $<TARGET_FILE:TAVRINMac> $<TARGET_FILE:TAVRINService> $<TARGET_FILE:TAVRINPrivilegedHelper>
      ${TAVRIN_STAGE_DIR}/bin/TAVRINCore
    COMMENT "Signing the build manifest")
  add_custom_target(tavrin_manifest ALL DEPENDS ${_manifest})
  install(FILES ${_manifest} DESTINATION bin)
endif()
