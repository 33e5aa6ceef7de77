# The configure-time checks of the update settings, run as a script.
set(settings_script ${PROJECT_SOURCE_DIR}/src/updater/update_settings.cmake)
set(real_key "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkUyMTg1RjY3N0MwRjM5OApSV1NZODhCMzlvVWhMcEdMVngrZEg2bE5sR2FxUk9SVEVHUG1xNVdFdmxFa042M25JbkRPQnFrTAo=")
set(rows
  "defaults|||OFF|update settings accepted"
  "real values in a release|https://updates.example.com/latest.json|${real_key}|ON|update settings accepted"
  "http endpoint|http://updates.example.com/latest.json||OFF|DEDU_UPDATE_ENDPOINT must be an https:// address"
  "endpoint without host|https:///latest.json||OFF|DEDU_UPDATE_ENDPOINT must be an https:// address"
  "short key||RWQxMjM=|OFF|DEDU_UPDATE_PUBKEY must be the 152-character"
  "release with the default endpoint||${real_key}|ON|DEDU_RELEASE=ON needs the real DEDU_UPDATE_ENDPOINT"
  "release with an .invalid host|https://x.invalid/latest.json|${real_key}|ON|DEDU_RELEASE=ON needs the real DEDU_UPDATE_ENDPOINT"
  "release with the placeholder key|https://updates.example.com/latest.json||ON|DEDU_RELEASE=ON needs the real DEDU_UPDATE_PUBKEY")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 endpoint)
  list(GET fields 2 key)
  list(GET fields 3 release)
  list(GET fields 4 expected)
  set(args -DDEDU_RELEASE=${release})
  if(endpoint)
    list(APPEND args -DDEDU_UPDATE_ENDPOINT=${endpoint})
  endif()
  if(key)
    list(APPEND args -DDEDU_UPDATE_PUBKEY=${key})
  endif()
  add_test(NAME "update_settings: ${name}" COMMAND ${CMAKE_COMMAND} ${args} -P ${settings_script})
  set_tests_properties("update_settings: ${name}" PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
endforeach()
