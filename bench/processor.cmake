if(TARGET processor AND TARGET syncer)
  tavrin_bench(processor_bench SOURCES processor_bench.cpp DEPS processor syncer scripted_node ${TAVRIN_LMDB_LIB})
  target_compile_definitions(processor_bench PRIVATE TAVRIN_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata")
endif()
