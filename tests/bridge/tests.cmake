# The bridge suites run the built programs: build them with the test binary.
if(TARGET test_bridge)
  add_dependencies(test_bridge tarrow_mcp fake_mcp_host)
endif()

# The bridge end to end with the official MCP client (installed by `npm ci` here).
find_program(TARROW_NODE node)
if(TARROW_NODE)
  add_test(NAME bridge_mcp_client
    COMMAND ${TARROW_NODE} --test mcp_client_test.mjs
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
else()
  add_test(NAME bridge_mcp_client
    COMMAND sh -c "echo 'node is needed for the MCP client test (scripts/deps.sh installs it)'; exit 1")
endif()
set_tests_properties(bridge_mcp_client PROPERTIES
  ENVIRONMENT "TARROW_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 120 LABELS slow)
