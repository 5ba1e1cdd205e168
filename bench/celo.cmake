tavrin_bench(celo_bench SOURCES celo_bench.cpp DEPS platform_celo)
target_compile_definitions(celo_bench PRIVATE TAVRIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata")
