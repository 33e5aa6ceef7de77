# Build settings of the updater: the address of the release manifest and the
# minisign public key that packages must be signed with.
#
# Included by the root CMakeLists.txt, before the cache variables that take
# its defaults. Run alone (tests/update_settings.cmake does), as
#   cmake -DDEDU_UPDATE_ENDPOINT=... -DDEDU_UPDATE_PUBKEY=... -DDEDU_RELEASE=ON -P update_settings.cmake
# it only checks the values.

# Defaults that keep development and test builds off the network and
# trusting nothing: a host that cannot exist and a key that no signature
# matches (key id 0, an all-zero Ed25519 key, which libsodium refuses).
set(DEDU_UPDATE_ENDPOINT_DEFAULT "https://updates.dedu.invalid/latest.json")
set(DEDU_UPDATE_PUBKEY_PLACEHOLDER
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=")

function(dedu_check_update_settings endpoint pubkey release)
  if(NOT endpoint MATCHES "^https://[^/?#@ \"\\\\]+(/[^ \"\\\\]*)?$")
    message(FATAL_ERROR "DEDU_UPDATE_ENDPOINT must be an https:// address (got \"${endpoint}\")")
  endif()
  string(LENGTH "${pubkey}" length)
  if(NOT length EQUAL 152 OR NOT pubkey MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "DEDU_UPDATE_PUBKEY must be the 152-character base64 text of a minisign "
                        "public key file (base64 -w0 minisign.pub)")
  endif()
  if(release)
    if(endpoint STREQUAL DEDU_UPDATE_ENDPOINT_DEFAULT OR endpoint MATCHES "^https://[^/]*\\.invalid([:/].*)?$")
      message(FATAL_ERROR "DEDU_RELEASE=ON needs the real DEDU_UPDATE_ENDPOINT "
                          "(the https:// address of the release manifest latest.json)")
    endif()
    if(pubkey STREQUAL DEDU_UPDATE_PUBKEY_PLACEHOLDER)
      message(FATAL_ERROR "DEDU_RELEASE=ON needs the real DEDU_UPDATE_PUBKEY "
                          "(base64 -w0 of the minisign public key file that releases are signed with)")
    endif()
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED DEDU_UPDATE_ENDPOINT)
    set(DEDU_UPDATE_ENDPOINT "${DEDU_UPDATE_ENDPOINT_DEFAULT}")
  endif()
  if(NOT DEFINED DEDU_UPDATE_PUBKEY)
    set(DEDU_UPDATE_PUBKEY "${DEDU_UPDATE_PUBKEY_PLACEHOLDER}")
  endif()
  dedu_check_update_settings("${DEDU_UPDATE_ENDPOINT}" "${DEDU_UPDATE_PUBKEY}" "${DEDU_RELEASE}")
  message(STATUS "update settings accepted")
endif()
