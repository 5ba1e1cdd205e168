# The logger's quoting (read back exactly) and the configuration's TOML layer.
tavrin_fuzz(fuzz_quote SOURCES fuzz_quote.cpp DEPS logg)
tavrin_fuzz(fuzz_config SOURCES fuzz_config.cpp DEPS platform_config SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/toml)
