# The values the deployment decides: the service's domain families, the endpoint-list mirrors,
# the keys trusted to sign the endpoint list and the release host. Release builds carry
# placeholders; development builds carry test names that the host map sends to the stand-in.
if(TAVRIN_DEVELOPMENT)
  set(_families "tavrin-a.test;tavrin-b.test;tavrin-c.test")
  set(_mirrors "https://mirror-a.test/endpoints/current.json;https://mirror-b.test/endpoints/current.json;https://mirror-c.test/endpoints/current.json;https://raw-mirror.test/endpoints/current.json")
  # Test-only key: its private half is standins/service/keys/endpoint-list-dev.pem.
  set(_keys "dev-2026=VZr+X+jP9CRp1C4ehHBottQ2oyLdgU6NXUe04CcC5UY=")
  set(_release "releases.tavrin-a.test")
  # Test-only key that signs the build manifest of development builds.
  set(_manifest_key "${CMAKE_CURRENT_LIST_DIR}/keys/manifest-dev.pem")
  set(_manifest_public "TAVRINDEV1=IE56gUobYHzOLSn5j6TNlK91mR4KWDHcoaRdyF/u8+U=")
  # Test-only key that signs guest capabilities: private half in
  # standins/service/keys/guest-capability-dev.pem.
  set(_guest_key "gJSVqF74j7OyqVLuUwu6Yuwc4prwnO825jh4NQiVyLU=")
  set(_guest_key_id "guest-dev-2026-01")
  set(_guest_issuer "tavrin-guest-dev-01")
else()
  set(_families "example-a.invalid;example-b.invalid;example-c.invalid")
  set(_mirrors "https://cdn-a.example.invalid/current.json;https://cdn-b.example.invalid/current.json;https://cdn-c.example.invalid/current.json;https://raw.example.invalid/current.json")
  set(_keys "")
  set(_release "releases.example-a.invalid")
  set(_manifest_key "")
  set(_manifest_public "")
  # No built-in key: guest access fails verification until the deployment names one.
  set(_guest_key "")
  set(_guest_key_id "guest-key-unset-0")
  set(_guest_issuer "guest-issuer-unset0")
endif()

# An empty cache value means the build kind's default above, so switching TAVRIN_DEVELOPMENT
# in an existing build folder never keeps the other kind's values.
set(TAVRIN_DOMAIN_FAMILIES "" CACHE STRING "The service's three registrable domains, primary first (empty: default)")
set(TAVRIN_ENDPOINT_LIST_MIRRORS "" CACHE STRING "The four static copies of the signed endpoint list (empty: default)")
set(TAVRIN_ENDPOINT_LIST_KEYS "" CACHE STRING "Trusted endpoint-list keys as KEYID=BASE64 Ed25519 public keys (empty: default)")
set(TAVRIN_RELEASE_HOST "" CACHE STRING "Host of the release feed and packages (empty: default)")
set(TAVRIN_MANIFEST_SIGNING_KEY "" CACHE FILEPATH "Ed25519 private key (PEM) that signs the build manifest (empty: the development key; required in release builds)")
set(TAVRIN_MANIFEST_PUBLIC_KEYS "" CACHE STRING "Keys trusted to seal an installation, KEYID=BASE64 Ed25519 public keys; the first one's id is the one a release must carry (empty: the development key's)")
set(TAVRIN_GUEST_CAPABILITY_PUBLIC_KEY "" CACHE STRING "Base64 raw Ed25519 key that signs guest capabilities (empty: default)")
set(TAVRIN_GUEST_CAPABILITY_KEY_ID "" CACHE STRING "Key id of guest capabilities (empty: default)")
set(TAVRIN_GUEST_CAPABILITY_ISSUER "" CACHE STRING "Issuer of guest capabilities (empty: default)")
macro(_tavrin_effective var default)
  if("${${var}}" STREQUAL "")
    set(${var}_EFFECTIVE "${default}")
  else()
    set(${var}_EFFECTIVE "${${var}}")
  endif()
endmacro()
_tavrin_effective(TAVRIN_DOMAIN_FAMILIES "${_families}")
_tavrin_effective(TAVRIN_ENDPOINT_LIST_MIRRORS "${_mirrors}")
_tavrin_effective(TAVRIN_ENDPOINT_LIST_KEYS "${_keys}")
_tavrin_effective(TAVRIN_RELEASE_HOST "${_release}")
_tavrin_effective(TAVRIN_MANIFEST_SIGNING_KEY "${_manifest_key}")
_tavrin_effective(TAVRIN_MANIFEST_PUBLIC_KEYS "${_manifest_public}")
_tavrin_effective(TAVRIN_GUEST_CAPABILITY_PUBLIC_KEY "${_guest_key}")
_tavrin_effective(TAVRIN_GUEST_CAPABILITY_KEY_ID "${_guest_key_id}")
_tavrin_effective(TAVRIN_GUEST_CAPABILITY_ISSUER "${_guest_issuer}")

function(_tavrin_cxx_list out)
  set(items "")
  foreach(v IN LISTS ARGN)
    string(APPEND items "\"${v}\", ")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()
_tavrin_cxx_list(TAVRIN_DOMAIN_FAMILIES_CXX ${TAVRIN_DOMAIN_FAMILIES_EFFECTIVE})
_tavrin_cxx_list(TAVRIN_ENDPOINT_LIST_MIRRORS_CXX ${TAVRIN_ENDPOINT_LIST_MIRRORS_EFFECTIVE})
_tavrin_cxx_list(TAVRIN_ENDPOINT_LIST_KEYS_CXX ${TAVRIN_ENDPOINT_LIST_KEYS_EFFECTIVE})
_tavrin_cxx_list(TAVRIN_MANIFEST_PUBLIC_KEYS_CXX ${TAVRIN_MANIFEST_PUBLIC_KEYS_EFFECTIVE})
# The same list as one word, for the signing tool and the helper's install script.
string(REPLACE ";" "," TAVRIN_MANIFEST_PUBLIC_KEYS_JOINED "${TAVRIN_MANIFEST_PUBLIC_KEYS_EFFECTIVE}")
if(TAVRIN_DEVELOPMENT)
  set(TAVRIN_DEVELOPMENT_CXX true)
else()
  set(TAVRIN_DEVELOPMENT_CXX false)
endif()

# Where the helper's install script puts root's copies of the helper, the service, the core
# and itself.
set(TAVRIN_HELPER_DEST /usr/local/libexec/tavrin)

configure_file(${CMAKE_CURRENT_LIST_DIR}/DeploymentValues.hpp.in
  ${CMAKE_BINARY_DIR}/generated/tavrin/DeploymentValues.hpp @ONLY)
add_library(tavrin_deployment INTERFACE)
target_include_directories(tavrin_deployment INTERFACE ${CMAKE_BINARY_DIR}/generated)
# Test-only overrides (host maps, extra trusted roots from the environment) are compiled only
# into development builds.
if(TAVRIN_DEVELOPMENT)
  target_compile_definitions(tavrin_deployment INTERFACE TAVRIN_DEVELOPMENT_BUILD=1)
endif()
