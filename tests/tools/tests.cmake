# The demo end to end: the driver against the three fake service programs.
# A fixed token here lets the test fail if the token ever shows in the output.
# Smaller big files than a person's demo keep it quick in a sanitizer build.
if(TARGET tarrow-drive)
  # The demo keeps its container here (in a folder of its own, removed after).
  add_test(NAME demo_end_to_end COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tools/demo_test.sh --big-mib 8)
  set_tests_properties(demo_end_to_end PROPERTIES
    ENVIRONMENT "TARROW_BUILD_DIR=${CMAKE_BINARY_DIR};TARROW_DEMO_TOKEN=demo-check-7f3a9c2e51"
    FAIL_REGULAR_EXPRESSION "demo-check-7f3a9c2e51"
    LABELS slow
    TIMEOUT 300)
endif()

# The driver as a program against the three fake service programs. Each case
# starts the driver many times, which a sanitizer build does slowly.
if(TARGET tarrow-drive)
  file(GLOB tools_test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/*.cpp)
  add_executable(test_tools ${tools_test_srcs})
  tarrow_test_build(test_tools)
  target_include_directories(test_tools PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(test_tools PRIVATE TARROW_VERSION="${TARROW_VERSION}")
  target_link_libraries(test_tools PRIVATE tarrow_drive tarrow_fakes GTest::gtest GTest::gtest_main)
  add_dependencies(test_tools tarrow-drive fake_google_server fake_onedrive_server fake_cloudflare_server)
  gtest_discover_tests(test_tools DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 300 LABELS slow ENVIRONMENT "TARROW_BUILD_DIR=${CMAKE_BINARY_DIR}")
endif()
