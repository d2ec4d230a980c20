# The bridge suites run the built programs: build them with the test binary.
if(TARGET test_bridge)
  add_dependencies(test_bridge tarrow_mcp fake_mcp_host)
endif()
