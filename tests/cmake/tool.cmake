# The talon tool, the examples and the installed package, driven as users
# drive them: by scripts under tests/tool.
if(TARGET talon_tool)
  add_test(NAME tool_cli COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/cli_test.sh $<TARGET_FILE:talon_tool>
    ${TALON_MAX_MESSAGE_SIZE})
  set_tests_properties(tool_cli PROPERTIES TIMEOUT 120)

  # Named by target, so that a cross build runs it under its emulator.
  add_test(NAME tool_demo COMMAND talon_tool demo)
  set_tests_properties(tool_demo PROPERTIES TIMEOUT 60)

  add_test(NAME tool_bench COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/bench_test.sh $<TARGET_FILE:talon_tool>)
  set_tests_properties(tool_bench PROPERTIES TIMEOUT 60)

  add_test(NAME tool_failover COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/failover_test.sh $<TARGET_FILE:talon_tool>)
  set_tests_properties(tool_failover PROPERTIES TIMEOUT 60)

  add_test(NAME tool_proxy COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/proxy_test.sh $<TARGET_FILE:talon_tool>)
  set_tests_properties(tool_proxy PROPERTIES TIMEOUT 60)

  # iiops with certificates made by the openssl command line.
  # A build without TLS checks that iiops is refused.
  add_test(NAME tool_tls COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/tls_tool_test.sh $<TARGET_FILE:talon_tool>
    $<$<NOT:$<BOOL:${TALON_TLS}>>:unavailable>)
  set_tests_properties(tool_tls PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)

  add_test(NAME tool_serve_threads COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/serve_threads_test.sh
    $<TARGET_FILE:talon_tool>)
  set_tests_properties(tool_serve_threads PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)

  # Against a peer whose connections open slowly (Linux only).
  add_test(NAME tool_rtt COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/rtt_test.sh $<TARGET_FILE:talon_tool>)
  set_tests_properties(tool_rtt PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)

  # Read off the server's own sockets, where Linux lets the test look.
  add_test(NAME tool_serve_nodelay COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/serve_nodelay_test.sh
    $<TARGET_FILE:talon_tool>)
  set_tests_properties(tool_serve_nodelay PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)

  # Bash completion in a real interactive bash; a Windows build has none.
  add_test(NAME tool_completion COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/completion_test.sh
    $<TARGET_FILE:talon_tool> ${PROJECT_SOURCE_DIR}/tools/completion/talon.bash)
  set_tests_properties(tool_completion PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()

# Each example server against the other language's client.
if(TARGET talon_example_server_c)
  add_test(NAME examples_c_server_cpp_client COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/examples_test.sh
    $<TARGET_FILE:talon_example_server_c> $<TARGET_FILE:talon_example_client_cpp>)
  add_test(NAME examples_cpp_server_c_client COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/examples_test.sh
    $<TARGET_FILE:talon_example_server_cpp> $<TARGET_FILE:talon_example_client_c>
    $<TARGET_FILE:talon_example_relay_cpp>)
  set_tests_properties(examples_c_server_cpp_client examples_cpp_server_c_client PROPERTIES TIMEOUT 60)
endif()

if(WIN32)
  # DLLs, import libraries and .exe programs instead of SONAMEs, a man page
  # and completion.
  add_test(NAME install_out_of_tree COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/install_test_windows.sh
    ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${CMAKE_C_COMPILER} "${CMAKE_TOOLCHAIN_FILE}")
else()
  add_test(NAME install_out_of_tree COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/install_test.sh
    ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} ${TALON_SANITIZE}
    "${CMAKE_C_FLAGS}" "${CMAKE_TOOLCHAIN_FILE}")
endif()
set_tests_properties(install_out_of_tree PROPERTIES TIMEOUT 300)

# The Wireshark dissector against captured talon traffic; 77 means skipped.
if(TARGET talon_tool)
  add_test(NAME tool_wireshark COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/wireshark_test.sh
    $<TARGET_FILE:talon_tool> ${PROJECT_SOURCE_DIR}/tools/wireshark/nbop.lua)
  # tshark starts afresh for each of its ten reads of the capture, which takes
  # long on a loaded machine.
  set_tests_properties(tool_wireshark PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()

# talon-idl's command line, diagnostics and JSON.
if(TARGET talon_idl)
  add_test(NAME tool_idl COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tool/idl_test.sh $<TARGET_FILE:talon_idl>)
  set_tests_properties(tool_idl PROPERTIES TIMEOUT 60)
endif()
