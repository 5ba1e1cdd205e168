find_package(simdjson REQUIRED)
tavrin_bench(block_bench SOURCES block_bench.cpp DEPS vexil_eth simdjson::simdjson)
target_compile_definitions(block_bench PRIVATE TAVRIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata")
tavrin_no_restrict_warning(block_bench.cpp)
