find_package(CURL REQUIRED)
find_package(simdjson REQUIRED)
tavrin_bench(jsonrpc_bench SOURCES jsonrpc_bench.cpp DEPS vexil vexil_module platform_jsonrpc scripted_node CURL::libcurl simdjson::simdjson)
# With the chain requests built, the decode is also measured into real receipts.
if(TARGET vexil_eth)
  target_link_libraries(jsonrpc_bench PRIVATE vexil_eth)
  target_compile_definitions(jsonrpc_bench PRIVATE TAVRIN_BENCH_CHAIN_RECEIPTS=1)
endif()
