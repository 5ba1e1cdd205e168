#pragma once
// Checks an existing LMDB file with plain reads before LMDB maps it. LMDB
// trusts its pages: one past the end of the file ends the process with
// SIGBUS, and garbage page numbers or offsets with SIGSEGV, at the first
// transaction that follows them. A damaged file must be an error instead.
#include <cstddef>
#include <cstdint>

#include "platform/errors/errors.hpp"

namespace tavrin::db::detail {

struct StoreShape {
  std::size_t pageSize = 0;
  uint64_t lastPage = 0;  // of the meta LMDB will use
};

// Reads the two meta pages of fd, picks the newer one as LMDB does, checks
// that the file holds every page up to its last one, then walks every tree
// (free pages, main, each named database) checking each page it reaches.
// Reads only; the file is not changed.
errors::Result<StoreShape> verifyStore(int fd);

// The bytes a store of this shape occupies at the least.
uint64_t storeBytes(const StoreShape& s);

}  // namespace tavrin::db::detail
