# The suite starts the standalone fake Drive service as a process.
if(TARGET test_google AND TARGET fake_google_server)
  add_dependencies(test_google fake_google_server)
endif()
