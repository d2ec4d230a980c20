# The demo end to end: the driver against the three fake service programs.
# A fixed token here lets the test fail if the token ever shows in the output.
if(TARGET tarrow-drive)
  add_test(NAME demo_end_to_end COMMAND ${CMAKE_SOURCE_DIR}/scripts/demo.sh)
  set_tests_properties(demo_end_to_end PROPERTIES
    ENVIRONMENT "TARROW_BUILD_DIR=${CMAKE_BINARY_DIR};TARROW_DEMO_TOKEN=demo-check-7f3a9c2e51"
    FAIL_REGULAR_EXPRESSION "demo-check-7f3a9c2e51"
    TIMEOUT 60)
endif()

# The driver as a program against the three fake service programs.
if(TARGET tarrow-drive)
  tarrow_tests(test_tools tools tarrow_drive)
  add_dependencies(test_tools tarrow-drive fake_google_server fake_onedrive_server fake_cloudflare_server)
endif()
