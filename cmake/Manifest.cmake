# The seal of the run-time tree (bin/, libexec/tavrin/, share/tavrin/ of the stage):
# bin/tavrin-manifest.json, the identity and every entry of the tree, signed with the key
# TAVRIN_MANIFEST_SIGNING_KEY names (the development key in development builds). The top level
# calls tavrin_seal_after_tree() last, so that it runs after every target that puts something in
# the tree.
add_executable(tavrin-sign-manifest ${CMAKE_CURRENT_LIST_DIR}/manifest/SignManifest.cpp)
tavrin_module(tavrin-sign-manifest)
target_link_libraries(tavrin-sign-manifest PRIVATE TAVRINMacRoutingCore)
set_target_properties(tavrin-sign-manifest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# Every executable built into bin/ (the stage's default output folder).
function(_tavrin_tree_targets dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(folder ${t} RUNTIME_OUTPUT_DIRECTORY)
    if(type STREQUAL "EXECUTABLE" AND folder STREQUAL "${TAVRIN_STAGE_DIR}/bin")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tavrin_tree_targets(${sub} inner)
    list(APPEND found ${inner})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(TAVRIN_MANIFEST_SIGNING_KEY_EFFECTIVE STREQUAL "")
  message(WARNING "No TAVRIN_MANIFEST_SIGNING_KEY: this build has no build manifest, and its "
    "application refuses to start the service")
else()
  set(TAVRIN_APP_BUILD_SEALED "${TAVRIN_APP_BUILD}")
  if(TAVRIN_APP_BUILD_SEALED STREQUAL "")
    set(TAVRIN_APP_BUILD_SEALED 0)
  endif()
  # Run on every build: the tool rewrites the seal only when the tree changed.
  add_custom_target(tavrin_manifest ALL
    COMMAND tavrin-sign-manifest --key ${TAVRIN_MANIFEST_SIGNING_KEY_EFFECTIVE}
      --public "${TAVRIN_MANIFEST_PUBLIC_KEYS_JOINED}" --root ${TAVRIN_STAGE_DIR}
      --bundle-identifier com.tavrin.macos --version ${PROJECT_VERSION}
      --build ${TAVRIN_APP_BUILD_SEALED} --executable TAVRINMac
    COMMENT "Sealing the run-time tree"
    VERBATIM)
  add_dependencies(tavrin_manifest tavrin-sign-manifest)
  install(FILES ${TAVRIN_STAGE_DIR}/bin/tavrin-manifest.json DESTINATION bin)
endif()

function(tavrin_seal_after_tree)
  if(NOT TARGET tavrin_manifest)
    return()
  endif()
  _tavrin_tree_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(t IN LISTS targets ITEMS tavrin_web tavrin_staged_core)
    if(TARGET ${t})
      add_dependencies(tavrin_manifest ${t})
    endif()
  endforeach()
endfunction()
