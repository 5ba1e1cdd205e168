if(TARGET platform_jsonrpc_ws AND TARGET scripted_node)
  tavrin_bench(ws_bench SOURCES ws_bench.cpp DEPS platform_jsonrpc_ws scripted_node)
endif()
