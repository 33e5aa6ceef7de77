# The test build of the program for the desktop update test: the program's
# objects with other update settings (an update server on 127.0.0.1 inside
# the test's network namespace, a key and an authority made at build time,
# kept in update-test/ with the secret key the test signs with), and the test.
set(dedu_update_test_dir ${CMAKE_BINARY_DIR}/update-test)
set(dedu_update_test_port 18443)
add_custom_command(
  OUTPUT ${dedu_update_test_dir}/update_settings.cpp ${dedu_update_test_dir}/server.json
  COMMAND ${CMAKE_COMMAND} -DDIR=${dedu_update_test_dir} -DPORT=${dedu_update_test_port}
          -DTEMPLATE=${CMAKE_CURRENT_LIST_DIR}/update_test_settings.cpp.in
          -P ${CMAKE_CURRENT_LIST_DIR}/update_test_settings.cmake
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/update_test_settings.cmake ${CMAKE_CURRENT_LIST_DIR}/update_test_settings.cpp.in
  COMMENT "Keys and certificates of the update test build")
add_executable(ve-reraraded-update-test ${dedu_update_test_dir}/update_settings.cpp)
target_link_libraries(ve-reraraded-update-test PRIVATE dedu_main)
set_target_properties(ve-reraraded-update-test PROPERTIES OUTPUT_NAME ve-reraraded
                      RUNTIME_OUTPUT_DIRECTORY ${dedu_update_test_dir})
# The web view module lies next to the program file.
add_custom_command(TARGET ve-reraraded-update-test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:dedu_web> ${dedu_update_test_dir}/)

add_test(NAME update_desktop_test
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/update_test.py $<TARGET_FILE:ve-reraraded-update-test>
          ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(update_desktop_test PROPERTIES RESOURCE_LOCK port18923 TIMEOUT 600)
