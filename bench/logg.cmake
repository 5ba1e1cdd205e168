tavrin_bench(logg_bench SOURCES logg_bench.cpp DEPS logg)
