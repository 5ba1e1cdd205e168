# Block answers through the two-pass block decoding, and call objects read
# back into a call message.
tavrin_fuzz(fuzz_block SOURCES fuzz_block.cpp DEPS vexil_eth SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/block)
tavrin_fuzz(fuzz_message SOURCES fuzz_message.cpp DEPS vexiltypes SEEDS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/message)
