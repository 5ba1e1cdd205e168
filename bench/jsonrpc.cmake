find_package(CURL REQUIRED)
find_package(simdjson REQUIRED)
tavrin_bench(jsonrpc_bench SOURCES jsonrpc_bench.cpp DEPS vexil vexil_module platform_jsonrpc scripted_node CURL::libcurl simdjson::simdjson)
