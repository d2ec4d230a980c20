# The suite starts the standalone fake endpoint as a process.
if(TARGET test_cloudflare AND TARGET fake_cloudflare_server)
  add_dependencies(test_cloudflare fake_cloudflare_server)
endif()
