tavrin_bench(keccak_bench SOURCES keccak_bench.cpp DEPS vexil_crypto cryptopp)
