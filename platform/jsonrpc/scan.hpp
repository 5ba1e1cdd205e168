#pragma once
// Classification of answer text 64 bytes at a time, for the batch splitter;
// declared here so that tests can hold every variant to the same reference.
#include <cstdint>
#include <vector>

namespace tavrin::jsonrpc::detail {

// Per byte of a 64-byte block: quotes, backslashes, and brackets of either
// kind; quotesIn has bit i set when an odd number of quotes lie at 0..i.
// Every classifier writes all four.
struct BlockMasks {
  uint64_t quote, backslash, bracket, quotesIn;
};

// Blocks are classified four at a time, so that the choice of instruction
// set costs one indirect call per 256 bytes.
inline constexpr int kChunkBlocks = 4;
using ClassifyFn = void (*)(const char* p, BlockMasks* out);

// The variants this processor can run, the one the splitter uses first.
std::vector<ClassifyFn> Classifiers();

}  // namespace tavrin::jsonrpc::detail
