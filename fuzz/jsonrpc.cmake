# JSON-RPC answers, single and batch, through the answer decoders.
tavrin_fuzz(fuzz_jsonrpc_answer SOURCES fuzz_jsonrpc_answer.cpp DEPS platform_jsonrpc SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/jsonrpc)
