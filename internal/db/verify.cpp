/*
 * Checks the structure of an open LMDB file through pread alone, so that a bad offset or page
 * number becomes an error value. Control runs from the two meta pages, which give the page size
 * and last page, to a recursive walk of the free-page tree, then of the main tree and the named
 * trees its leaves hold. One Walker serves both walks, so its page map spans them all and a page
 * shared between two trees is refused. The first error ends the check.
 */
#include "internal/db/verify.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tavrin::db::detail {

namespace {

// LMDB 0.9's on-disk layout (64-bit): a 16-byte page header, then either the
// meta record or the node offsets; nodes are packed from the page's end.
constexpr std::size_t kPageHdr = 16;
constexpr uint16_t P_BRANCH = 0x01, P_LEAF = 0x02, P_OVERFLOW = 0x04, P_META = 0x08;
// The mask leaves page-type bits only, and the result is compared for equality. State flags
// outside it do not matter, but a second type bit does: 0x22 is not accepted as a leaf.
constexpr uint16_t kTypeBits = 0x01 | 0x02 | 0x04 | 0x08 | 0x20 | 0x40;  // branch..leaf2, subpage
constexpr uint16_t F_BIGDATA = 0x01, F_SUBDATA = 0x02, F_DUPDATA = 0x04;
constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kDataVersion = 1;
constexpr uint64_t kInvalidPage = ~uint64_t{0};
constexpr uint64_t kMetaPages = 2;
constexpr std::size_t kNodeHdr = 8;
constexpr std::size_t kDbRecord = 48;  // MDB_db
constexpr int kMaxDepth = 32;          // LMDB's cursor stack

// Offsets in the meta record (after the page header).
constexpr std::size_t kMetaMagic = 0, kMetaVersion = 4, kMetaFreeDb = 24, kMetaMainDb = 72, kMetaLastPg = 120,
                      kMetaTxnid = 128, kMetaSize = 136;

// Copies the bytes out because node data may start at an address not aligned for T. Values are in
// host byte order, and the caller must already know that sizeof(T) bytes are there.
template <typename T>
T get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct DbRecord {
  uint16_t depth = 0;
  uint64_t root = kInvalidPage;
};

DbRecord dbRecord(const uint8_t* p) { return {get<uint16_t>(p + 6), get<uint64_t>(p + 40)}; }

struct Meta {
  uint32_t pageSize = 0;
  DbRecord freeDb, mainDb;
  uint64_t lastPage = 0;
  uint64_t txnid = 0;
};

template <typename... Args>
errors::Error damaged(fmt::format_string<Args...> f, Args&&... args) {
  return errors::New("damaged store: " + fmt::format(f, std::forward<Args>(args)...));
}

// Fills all n bytes or returns an error. A short read goes on from where it stopped: for a
// 100-byte file and a 152-byte meta request, the first pread gives 100, the next gives 0, and the
// error names 100 bytes.
errors::Error readAt(int fd, uint8_t* buf, std::size_t n, uint64_t off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errors::Errorf("read: {}", std::strerror(errno));
    if (r == 0) return errors::Errorf("truncated store: the file ends at {} bytes", off + got);
    got += static_cast<std::size_t>(r);
  }
  return {};
}

errors::Result<Meta> readMeta(int fd, int which, uint64_t off) {
  uint8_t buf[kPageHdr + kMetaSize];
  if (auto err = readAt(fd, buf, sizeof buf, off)) return {{}, err};
  const uint8_t* m = buf + kPageHdr;
  if ((get<uint16_t>(buf + 10) & P_META) == 0 || get<uint32_t>(m + kMetaMagic) != kMagic ||
      get<uint32_t>(m + kMetaVersion) != kDataVersion) {
    return {{}, errors::Errorf("not a valid store file (meta page {})", which)};
  }
  Meta meta;
  meta.pageSize = get<uint32_t>(m + kMetaFreeDb);  // kept in the free database's pad
  meta.freeDb = dbRecord(m + kMetaFreeDb);
  meta.mainDb = dbRecord(m + kMetaMainDb);
  meta.lastPage = get<uint64_t>(m + kMetaLastPg);
  meta.txnid = get<uint64_t>(m + kMetaTxnid);
  return {meta, {}};
}

class Walker {
 public:
  enum class Kind { Free, Main, Named };

  Walker(int fd, std::size_t psize, uint64_t lastPage) : fd_(fd), psize_(psize), last_(lastPage), seen_(lastPage + 1) {}

  // An empty tree has no root and depth 0. For others the depth limit bounds the recursion: a main
  // tree and a named tree below it reach at most 64 levels, each holding one page buffer.
  errors::Error walkDb(const DbRecord& db, Kind kind, const char* name) {
    if (db.root == kInvalidPage) {
      if (db.depth != 0) return damaged("the {} database has depth {} but no root", name, db.depth);
      return {};
    }
    if (db.depth < 1 || db.depth > kMaxDepth) return damaged("the {} database has depth {}", name, db.depth);
    return walk(db.root, 1, db.depth, kind, name);
  }

 private:
  // The test order keeps the subtraction from wrapping, since pgno is known to be at most last_ by
  // then. With last_ 9, page 8 may start a run of 2 pages but not of 3.
  errors::Error claim(uint64_t pgno, uint64_t count, const char* name) {
    if (pgno < kMetaPages || pgno > last_ || count > last_ - pgno + 1) {
      return damaged("the {} database refers to page {}, outside pages 2 to {}", name, pgno, last_);
    }
    for (uint64_t q = pgno; q < pgno + count; ++q) {
      if (seen_[q]) return damaged("page {} is reached twice", q);
      seen_[q] = true;
    }
    return {};
  }

  errors::Error walk(uint64_t pgno, int level, int depth, Kind kind, const char* name) {
    // Claiming comes before reading because it puts the offset inside the file. It also stops
    // cycles, as a child that points back at an ancestor finds that page already marked.
    if (auto err = claim(pgno, 1, name)) return err;
    std::vector<uint8_t> p(psize_);
    if (auto err = readAt(fd_, p.data(), p.size(), pgno * psize_)) return err;
    if (get<uint64_t>(p.data()) != pgno) return damaged("page {} holds the header of another page", pgno);
    // The level alone decides which type is expected, so every leaf must sit at the recorded
    // depth. A tree of depth 1 is a single leaf.
    const bool leaf = level == depth;
    const uint16_t type = get<uint16_t>(p.data() + 10) & kTypeBits;
    if (type != (leaf ? P_LEAF : P_BRANCH)) {
      return damaged("page {} of the {} database is not a {} page", pgno, name, leaf ? "leaf" : "branch");
    }
    const std::size_t lower = get<uint16_t>(p.data() + 12), upper = get<uint16_t>(p.data() + 14);
    // The offset table ends at lower and the nodes begin at upper, so lower 22 means 3 two-byte
    // entries. These bounds keep the table reads below inside the page.
    if (lower < kPageHdr || lower % 2 != 0 || lower > upper || upper > psize_) {
      return damaged("page {} has bounds {}..{}", pgno, lower, upper);
    }
    const std::size_t nkeys = (lower - kPageHdr) / 2;
    if (!leaf && nkeys == 0) return damaged("branch page {} is empty", pgno);
    for (std::size_t i = 0; i < nkeys; ++i) {
      const std::size_t off = get<uint16_t>(p.data() + kPageHdr + 2 * i);
      if (off < upper || off + kNodeHdr > psize_) return damaged("page {} node {} lies outside the page", pgno, i);
      const uint8_t* n = p.data() + off;
      const uint16_t lo = get<uint16_t>(n), hi = get<uint16_t>(n + 2), flags = get<uint16_t>(n + 4);
      const std::size_t ksize = get<uint16_t>(n + 6);
      if (off + kNodeHdr + ksize > psize_) return damaged("page {} node {} key runs past the page", pgno, i);
      if (!leaf) {
        // In a branch node the size and flag fields together form a 48-bit page number: lo 5, hi 1
        // and flags 0 give page 65541.
        const uint64_t child = lo | (uint64_t{hi} << 16) | (uint64_t{flags} << 32);
        if (auto err = walk(child, level + 1, depth, kind, name)) return err;
        continue;
      }
      const std::size_t dsize = lo | (std::size_t{hi} << 16);
      const uint8_t* data = n + kNodeHdr + ksize;
      if (flags & F_DUPDATA) return damaged("page {} node {} holds duplicates", pgno, i);
      if (flags & F_BIGDATA) {
        // Here the node holds just an 8-byte page number. dsize is the length of the value on the
        // overflow pages, so it is not held against this page.
        if (off + kNodeHdr + ksize + 8 > psize_) return damaged("page {} node {} runs past the page", pgno, i);
        if (auto err = overflow(get<uint64_t>(data), dsize, kind == Kind::Free, name)) return err;
        continue;
      }
      if (off + kNodeHdr + ksize + dsize > psize_) return damaged("page {} node {} data runs past the page", pgno, i);
      if (flags & F_SUBDATA) {
        // Named trees are walked as Kind::Named, so a database nested in one fails here. The size
        // test also covers the bytes dbRecord reads.
        if (kind != Kind::Main || dsize != kDbRecord) return damaged("page {} node {} is a misplaced database", pgno, i);
        if (auto err = walkDb(dbRecord(data), Kind::Named, "named")) return err;
      } else if (kind == Kind::Free) {
        if (auto err = pageList(data, dsize)) return err;
      }
    }
    return {};
  }

  errors::Error overflow(uint64_t pgno, std::size_t dsize, bool isPageList, const char* name) {
    // Rounds header plus data up to whole pages: with 4096-byte pages, 4080 bytes take 1 page and
    // 4081 take 2.
    const uint64_t count = (kPageHdr - 1 + dsize) / psize_ + 1;
    if (auto err = claim(pgno, count, name)) return err;
    // A free-page record is read whole because pageList goes through its entries; for other values
    // the header is enough. Bytes 12 to 15 of that header are one 32-bit page count, not lower and
    // upper.
    std::vector<uint8_t> buf(isPageList ? kPageHdr + dsize : kPageHdr);
    if (auto err = readAt(fd_, buf.data(), buf.size(), pgno * psize_)) return err;
    if (get<uint64_t>(buf.data()) != pgno || (get<uint16_t>(buf.data() + 10) & kTypeBits) != P_OVERFLOW ||
        get<uint32_t>(buf.data() + 12) < count) {
      return damaged("overflow page {} is not valid", pgno);
    }
    return isPageList ? pageList(buf.data() + kPageHdr, dsize) : errors::Error{};
  }

  // A free-page record: a count, then that many page numbers.
  errors::Error pageList(const uint8_t* data, std::size_t dsize) {
    if (dsize < 8) return damaged("a free-page record of {} bytes", dsize);
    const uint64_t n = get<uint64_t>(data);
    // Dividing the size, rather than multiplying n, keeps a huge count from wrapping. A 24-byte
    // record has room for 2 page numbers.
    if (n > (dsize - 8) / 8) return damaged("a free-page record of {} pages in {} bytes", n, dsize);
    for (uint64_t i = 1; i <= n; ++i) {
      const uint64_t pg = get<uint64_t>(data + 8 * i);
      if (pg < kMetaPages || pg > last_) return damaged("free page {} outside pages 2 to {}", pg, last_);
    }
    return {};
  }

  int fd_;
  std::size_t psize_;
  uint64_t last_;
  std::vector<bool> seen_;
};

}  // namespace

// Cannot overflow for a shape from verifyStore, which has held it against the file size. Last page
// 9 with 4096-byte pages gives 40960.
uint64_t storeBytes(const StoreShape& s) { return (s.lastPage + 1) * s.pageSize; }

errors::Result<StoreShape> verifyStore(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {{}, errors::Errorf("stat: {}", std::strerror(errno))};
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  auto [m0, e0] = readMeta(fd, 0, 0);
  if (e0) return {{}, e0};
  const uint32_t psize = m0.pageSize;
  // Must pass before psize is used as the offset of the second meta page and as a divisor.
  if (psize < 512 || psize > 65536 || (psize & (psize - 1)) != 0) return {{}, damaged("page size {}", psize)};
  auto [m1, e1] = readMeta(fd, 1, psize);
  if (e1) return {{}, e1};
  const Meta& m = m0.txnid < m1.txnid ? m1 : m0;  // LMDB's choice, ties to the first
  if (m.pageSize != psize) return {{}, damaged("page sizes {} and {}", psize, m.pageSize)};
  if (m.lastPage < kMetaPages - 1) return {{}, damaged("last page {}", m.lastPage)};
  // The division counts whole pages: 14336 bytes at 4096 make 3, so last page 3 is refused as
  // needing 16384. This has to precede the Walker, whose page map is sized from lastPage.
  if (m.lastPage >= size / psize) {
    const std::string need =
        m.lastPage < (~uint64_t{0}) / psize - 1 ? std::to_string((m.lastPage + 1) * psize) : "beyond any file";
    return {{}, errors::Errorf("truncated store: the file has {} bytes, its pages end at {}", size, need)};
  }
  Walker w(fd, psize, m.lastPage);
  if (auto err = w.walkDb(m.freeDb, Walker::Kind::Free, "free-page")) return {{}, err};
  if (auto err = w.walkDb(m.mainDb, Walker::Kind::Main, "main")) return {{}, err};
  return {{psize, m.lastPage}, {}};
}

}  // namespace tavrin::db::detail
