// Any file text: the TOML layer gives a tree or an error, and every lookup of
// the command's getters on the tree stays well-defined.
#include <cstdint>
#include <string>

#include "platform/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [tree, err] = tavrin::config::ParseTOML(text, "fuzz.toml");
  if (err) return 0;
  tavrin::config::Config c(".");
  c.Merge(tree);
  for (const char* key : {"chain.rpc_endpoint", "chain.ws_endpoint", "chain.testnet", "chain.start_block", "a.b", "t"}) {
    (void)tavrin::config::GetString(c, key);
    (void)tavrin::config::GetBool(c, key);
    (void)tavrin::config::GetInt64(c, key);
  }
  for (const auto& [k, v] : c.Root()) (void)v.String();
  return 0;
}
