if(TARGET chain AND TARGET scripted_node)
  tavrin_bench(chain_bench SOURCES chain_bench.cpp DEPS chain scripted_node)
  target_compile_definitions(chain_bench PRIVATE TAVRIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata")
endif()
