tavrin_bench(db_bench SOURCES db_bench.cpp DEPS db)
