/*
 * Turns a node's JSON into headers, transactions and receipts, checking presence and form on the
 * way. The text entry points parse and then join the element ones in fromElement; a decoder sweeps
 * its object once into Members, tests the required names, and reads what it needs through typed
 * readers. Errors are returned as values and wrapped on the way up, so their text leads from the
 * outer object to the bad member. A transaction list goes its own way: decode all, encode all,
 * hash together, then seal each. The array kept by KeptArrays is shared by all threads under a
 * mutex.
 */
#include "platform/celo/json.hpp"

#include "platform/celo/hexfast.hpp"
#include "platform/celo/keccak.hpp"
#include "platform/celo/txencoding.hpp"
#include "platform/jsonparse/parsers.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace tavrin::celo {

namespace dom = simdjson::dom;

namespace {

errors::Error missing(std::string_view name, std::string_view object) {
  return errors::Errorf("missing required field \"{}\" in {}", name, object);
}

// Wrapping nests from the outside in, as in: invalid field "accessList" in transaction: missing
// required field "storageKeys" in access list entry.
errors::Error invalid(std::string_view name, std::string_view object, errors::Error cause) {
  // The text is formatted before cause is moved away; in one expression the two could run in
  // either order.
  auto text = fmt::format("invalid field \"{}\" in {}: {}", name, object, cause.Text());
  return errors::Wrap(std::move(cause), std::move(text));
}

// For the outermost value, which has no member name to report: an array given as a header yields
// "header is not a JSON object".
errors::Error jsonError(std::string_view object, simdjson::error_code ec) {
  if (ec == simdjson::INCORRECT_TYPE) return errors::Errorf("{} is not a JSON object", object);
  return errors::Errorf("invalid JSON in {}: {}", object, simdjson::error_message(ec));
}

// Gives only the cause. Callers add the member's name through Invalid, which makes: invalid field
// "gas" in transaction: want a JSON string.
errors::Error typeError(simdjson::error_code ec, std::string_view want) {
  if (ec == simdjson::INCORRECT_TYPE) return errors::Errorf("want a JSON {}", want);
  return errors::New(simdjson::error_message(ec));
}

// hexutil's forms and errors, on the table-driven digits.
errors::Error decodeFixed(std::string_view s, uint8_t* out, size_t n) {
  // The size test goes first because it keeps the prefix checks and the 2n digit reads inside s:
  // an address of 20 bytes needs exactly 42 characters.
  if (s.size() == 2 + 2 * n && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && detail::DecodePairs(s.data() + 2, n, out))
    return {};
  return hexutil::DecodeFixed(s, out, n);  // for its error
}

// The plain case of a quantity: prefix, 1 to 16 digits.
bool fastUint64(std::string_view s, uint64_t& out) {
  // The upper bound of 18 is the prefix and 16 digits, the most that fit 64 bits without overflow.
  // Longer text, a bare "0x" and the prefix "0X" are left to the slower path.
  if (s.size() < 3 || s.size() > 18 || s[0] != '0' || s[1] != 'x') return false;
  return detail::DecodeQuantity16(s.data() + 2, s.size() - 2, out);
}

errors::Error decodeBytes(std::string_view s, Bytes& out) {
  // An even length means whole bytes, since the prefix takes two characters. A bare "0x" passes as
  // well: out shrinks to nothing and there are no digits to fail.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && s.size() % 2 == 0) {
    out.resize((s.size() - 2) / 2);
    if (detail::DecodePairs(s.data() + 2, out.size(), out.data())) return {};
  }
  // A bad digit leaves garbage in out from the fast attempt; the assignment below replaces it
  // whether hexutil fails or not.
  auto [v, err] = hexutil::Decode(s);
  out = std::move(v);
  return err;
}

// Equal n bytes, by overlapping word loads: member names are short, and a
// call to memcmp costs more than comparing them.
inline bool sameBytes(const char* a, const char* b, size_t n) {
  // Copying through memcpy permits a load from any address, as names and keys have no alignment.
  const auto word = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  const auto half = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    // Stops short of the last word, which the return compares from the end. For 13 bytes the loop
    // checks bytes 0 to 7 and the return 5 to 12; for exactly 8 the loop does not run.
    for (size_t i = 0; i + 8 < n; i += 8)
      if (word(a + i) != word(b + i)) return false;
    return word(a + n - 8) == word(b + n - 8);
  }
  // Two half words cover 4 to 7 bytes: for 5 they are bytes 0 to 3 and 1 to 4. Shorter names fall
  // to the byte loop, where a wider load would read past the end.
  if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Member names behind a perfect hash of length, first and last byte: a key
// costs one table read and one comparison, and no branch on a list of names.
template <size_t N>
struct NameTable {
  static constexpr size_t kSlots = 64;
  std::array<std::string_view, N> names;
  // Holds the index into names, or -1 for a free slot. A clash-free table has at most kSlots
  // names, so an index fits int8_t.
  std::array<int8_t, kSlots> slot{};
  unsigned seed = 0;

  static constexpr size_t hash(unsigned seed, size_t len, uint8_t first, uint8_t last) {
    // With seed 33, "gas" gives 3 * 31 + 103 * 33 + 115 * 1 = 3607, and 3607 % 64 is slot 23.
    return (len * 31 + first * seed + last * (seed >> 5)) % kSlots;
  }

  constexpr explicit NameTable(std::array<std::string_view, N> n) : names(n) {
    // Tries seeds until no two names share a slot. Starting at 33 keeps seed >> 5 at 1 or more, so
    // the last byte has a weight. The names must not be empty, since front and back are taken from
    // each.
    for (seed = 33; seed < 4096; ++seed) {
      for (auto& v : slot) v = -1;
      bool clash = false;
      for (size_t i = 0; i < N && !clash; ++i) {
        auto& v = slot[hash(seed, names[i].size(), uint8_t(names[i].front()), uint8_t(names[i].back()))];
        clash = v >= 0;
        v = int8_t(i);
      }
      if (!clash) return;
    }
    throw "no seed spreads these names";  // fails the constant evaluation
  }
  std::string_view operator[](size_t i) const { return names[i]; }

  // Returns the name's index, or -1 for a key that is not in the table. The empty key is turned
  // away first because it has no first or last byte to hash.
  int Lookup(std::string_view key) const {
    if (key.empty()) return -1;
    int i = slot[hash(seed, key.size(), uint8_t(key.front()), uint8_t(key.back()))];
    if (i < 0) return -1;
    const auto& n = names[size_t(i)];
    // An unknown key can land on a used slot, so the full comparison decides. The sizes are
    // compared first, as sameBytes reads the same number of bytes from both sides.
    return n.size() == key.size() && sameBytes(n.data(), key.data(), key.size()) ? i : -1;
  }
};

// The members an object's decoder cares about, by index into names: each
// non-null one is kept as an element, read when (and only when) the decoder
// needs it, so a malformed member that a kind does not use is no error.
template <size_t N>
struct Members {
  // Held by reference, so the table must outlive this object; the decoders pass namespace-level
  // constants.
  const NameTable<N>& names;
  std::string_view object;
  // Slots are written before they are read (readers take a present member),
  // so they are left unset rather than zeroed for every object.
  union Slot {
    // The empty constructor lets the array of slots exist without building any element in it.
    Slot() {}
    dom::element e;
  };
  std::array<Slot, N> elem;
  // Zeroed for every object, unlike elem: this array alone tells whether a slot may be read.
  std::array<bool, N> present{};

  Members(const NameTable<N>& n, std::string_view o) : names(n), object(o) {}

  int lookup(std::string_view key) const { return names.Lookup(key); }

  // Keys outside the table are skipped without looking at their values. The stored elements refer
  // to the parser's document, so they are valid only as long as it is.
  void Read(dom::object obj) {
    for (auto [key, v] : obj) {
      int i = lookup(key);
      if (i < 0) continue;
      // Later duplicates win; null is absence.
      present[size_t(i)] = !v.is_null();
      elem[size_t(i)].e = v;
    }
  }

  bool Has(int i) const { return present[size_t(i)]; }
  std::string_view Name(int i) const { return names[size_t(i)]; }
  errors::Error Missing(int i) const { return missing(Name(i), object); }
  errors::Error Invalid(int i, errors::Error cause) const { return invalid(Name(i), object, std::move(cause)); }
  errors::Error Need(int i) const { return Has(i) ? errors::Error() : Missing(i); }

  // Str, Bool and Array do not test presence themselves: on an absent member they would read an
  // unset slot, so a caller goes through Has or Need first. The view put in out points into the
  // parser's storage and has to be decoded or copied before that goes away.
  errors::Error Str(int i, std::string_view& out) const {
    if (auto ec = elem[size_t(i)].e.get_string().get(out)) return Invalid(i, typeError(ec, "string"));
    return {};
  }
  errors::Error Bool(int i, bool& out) const {
    if (auto ec = elem[size_t(i)].e.get_bool().get(out)) return Invalid(i, typeError(ec, "boolean"));
    return {};
  }
  errors::Error Array(int i, dom::array& out) const {
    if (auto ec = elem[size_t(i)].e.get_array().get(out)) return Invalid(i, typeError(ec, "array"));
    return {};
  }

  // The typed readers below take a present member.
  template <size_t M, typename Tag>
  errors::Error Fixed(int i, FixedBytes<M, Tag>& out) const {
    std::string_view s;
    if (auto e = Str(i, s)) return e;
    if (auto err = decodeFixed(s, out.data(), M)) return Invalid(i, err);
    return {};
  }
  // A refusal by the fast path is not yet an error: hexutil decides, and a value it accepts is
  // stored all the same.
  errors::Error Uint64(int i, uint64_t& out) const {
    std::string_view s;
    if (auto e = Str(i, s)) return e;
    if (fastUint64(s, out)) return {};
    auto [v, err] = hexutil::DecodeUint64(s);  // for its error
    if (err) return Invalid(i, err);
    out = v;
    return {};
  }
  errors::Error Word(int i, U256& out) const {
    std::string_view s;
    if (auto e = Str(i, s)) return e;
    if (auto err = out.SetHex(s)) return Invalid(i, err);
    return {};
  }
  // The limit in bits comes from the caller: 64 for block numbers, 256 for prices and difficulty.
  errors::Error Big(int i, unsigned bits, BigInt& out) const {
    std::string_view s;
    if (auto e = Str(i, s)) return e;
    auto [v, err] = hexutil::DecodeBig(s, bits);
    if (err) return Invalid(i, err);
    out = std::move(v);
    return {};
  }
  errors::Error Data(int i, Bytes& out) const {
    std::string_view s;
    if (auto e = Str(i, s)) return e;
    if (auto err = decodeBytes(s, out)) return Invalid(i, err);
    return {};
  }

  // Optional members: absent leaves out untouched.
  template <typename T>
  errors::Error OptFixed(int i, std::optional<T>& out) const {
    if (!Has(i)) return {};
    // Decoding goes into a local first, so a malformed member leaves out untouched too, not just
    // an absent one.
    T v;
    if (auto e = Fixed(i, v)) return e;
    out = v;
    return {};
  }
  errors::Error OptUint64(int i, std::optional<uint64_t>& out) const {
    if (!Has(i)) return {};
    uint64_t v = 0;
    if (auto e = Uint64(i, v)) return e;
    out = v;
    return {};
  }
  errors::Error OptBig(int i, unsigned bits, std::optional<BigInt>& out) const {
    if (!Has(i)) return {};
    BigInt v;
    if (auto e = Big(i, bits, v)) return e;
    out = std::move(v);
    return {};
  }
};

// ---- access lists ----

constexpr NameTable<2> kTupleNames{{"address", "storageKeys"}};

// Expects a fresh t, since keys are appended to it. Both members are required, but an empty
// storageKeys array is fine and gives an address without keys.
errors::Error decodeAccessTuple(dom::element e, AccessTuple& t) {
  dom::object obj;
  if (auto ec = e.get_object().get(obj)) return typeError(ec, "object");
  Members<2> m{kTupleNames, "access list entry"};
  m.Read(obj);
  if (auto err = m.Need(0)) return err;
  if (auto err = m.Need(1)) return err;
  if (auto err = m.Fixed(0, t.address)) return err;
  dom::array keys;
  if (auto err = m.Array(1, keys)) return err;
  t.storageKeys.reserve(jsonparse::RoomFor(keys.size()));
  for (dom::element k : keys) {
    std::string_view s;
    // A bad key is reported against storageKeys as a whole; its position in the array is not
    // given.
    if (auto ec = k.get_string().get(s)) return m.Invalid(1, typeError(ec, "string"));
    Hash h;
    if (auto err = decodeFixed(s, h.data(), 32)) return m.Invalid(1, err);
    t.storageKeys.push_back(h);
  }
  return {};
}

template <size_t N>
errors::Error decodeAccessList(const Members<N>& m, int i, AccessList& out) {
  // The caller has checked that member i is present. An error in an entry is wrapped once more
  // here, under the name of the list.
  dom::array arr;
  if (auto err = m.Array(i, arr)) return err;
  out.clear();
  out.reserve(jsonparse::RoomFor(arr.size()));
  for (dom::element e : arr) {
    AccessTuple t;
    if (auto err = decodeAccessTuple(e, t)) return m.Invalid(i, err);
    out.push_back(std::move(t));
  }
  return {};
}

// ---- transactions ----

enum TxMember {
  // The order must match kTxNames, for a member's number is also the index of its name. A new
  // member goes into both, at the same place and before kTxMembers.
  kType,
  kChainId,
  kNonce,
  kGasPrice,
  kTip,
  kFeeCap,
  kGas,
  kTo,
  kValue,
  kInput,
  kAccessList,
  kV,
  kR,
  kS,
  kYParity,
  kFeeCurrency,
  kGatewayFeeRecipient,
  kGatewayFee,
  kEthCompatible,
  kHash,
  kTxMembers
};

// Built during compilation, so two names that no seed can separate stop the build instead of
// failing at run time.
constexpr NameTable<kTxMembers> kTxNames{{
    "type",  "chainId", "nonce",       "gasPrice", "maxPriorityFeePerGas", "maxFeePerGas", "gas",
    "to",    "value",   "input",       "accessList", "v",                  "r",            "s",
    "yParity", "feeCurrency", "gatewayFeeRecipient", "gatewayFee", "ethCompatible", "hash"}};

// A kind that is not encoded here: the node's hash stands for it, and the
// common members it sent are kept.
errors::Error decodeOpaqueTx(const Members<kTxMembers>& m, TxData& d) {
  // The optional is filled first so that Fixed has a hash to write into. The hash is the one
  // member required here, because there is no encoding to compute it from.
  d.NodeHash.emplace();
  if (auto e = m.Need(kHash)) return e;
  if (auto e = m.Fixed(kHash, *d.NodeHash)) return e;
  auto optU64 = [&](int i, uint64_t& out) { return m.Has(i) ? m.Uint64(i, out) : errors::Error(); };
  auto optWord = [&](int i, U256& out) { return m.Has(i) ? m.Word(i, out) : errors::Error(); };
  if (auto e = optU64(kNonce, d.Nonce)) return e;
  if (auto e = optU64(kGas, d.Gas)) return e;
  // An absent member leaves its word as d had it. The signature words are not read for such a
  // kind.
  for (auto [i, w] : {std::pair{int(kValue), &d.Value}, {int(kChainId), &d.ChainID}, {int(kGasPrice), &d.GasPrice},
                      {int(kTip), &d.GasTipCap}, {int(kFeeCap), &d.GasFeeCap}})
    if (auto e = optWord(i, *w)) return e;
  if (m.Has(kInput))
    if (auto e = m.Data(kInput, d.Data)) return e;
  if (auto e = m.OptFixed(kTo, d.To)) return e;
  if (m.Has(kAccessList))
    if (auto e = decodeAccessList(m, kAccessList, d.AccessList)) return e;
  return {};
}

// Fills d from obj; the Transaction (and its hash) is the caller's to make.
errors::Error decodeTxData(dom::object obj, TxData& d) {
  Members<kTxMembers> m{kTxNames, "transaction"};
  m.Read(obj);

  // Without a type member d.Type keeps the value TxData starts with, and the rules below are
  // chosen by that.
  if (m.Has(kType)) {
    uint64_t t = 0;
    if (auto e = m.Uint64(kType, t)) return e;
    // The range test comes before the narrowing cast: 0x102 would otherwise be cut to 0x02 and
    // taken for another type.
    if (t > 0xff || !IsKnownTxType(uint8_t(t))) {
      std::string_view s;
      (void)m.Str(kType, s);
      return errors::Wrapf(ErrTxTypeNotSupported, "transaction type {} not supported", s);
    }
    d.Type = uint8_t(t);
    // Leaves before the required members are tested, since those rules hold only for the kinds
    // encoded here.
    if (!IsSupportedTxType(d.Type)) return decodeOpaqueTx(m, d);
  }
  // These two flags choose the members: typed kinds need a chain id and an access list, and every
  // typed kind but the access list one has the two fee caps in place of a gas price.
  const bool typed = d.Type != LegacyTxType;
  const bool dynamic = typed && d.Type != AccessListTxType;

  // All required members are tested before any is decoded, so a missing one is reported ahead of a
  // malformed one.
  for (int i : {kNonce, kGas, kValue, kInput, kR, kS})
    if (auto e = m.Need(i)) return e;
  if (typed) {
    if (auto e = m.Need(kChainId)) return e;
    if (auto e = m.Need(kAccessList)) return e;
    // Either name will do for a typed transaction; when both are absent the error speaks of "v".
    if (!m.Has(kV) && !m.Has(kYParity)) return m.Missing(kV);
  } else if (auto e = m.Need(kV)) {
    return e;
  }
  if (dynamic) {
    if (auto e = m.Need(kTip)) return e;
    if (auto e = m.Need(kFeeCap)) return e;
  } else if (auto e = m.Need(kGasPrice)) {
    return e;
  }

  if (auto e = m.Uint64(kNonce, d.Nonce)) return e;
  if (auto e = m.Uint64(kGas, d.Gas)) return e;
  if (auto e = m.Word(kValue, d.Value)) return e;
  if (auto e = m.Data(kInput, d.Data)) return e;
  if (auto e = m.Word(kR, d.R)) return e;
  if (auto e = m.Word(kS, d.S)) return e;
  // An absent or null "to" is no error and leaves d.To as it was.
  if (auto e = m.OptFixed(kTo, d.To)) return e;
  if (m.Has(kV))
    if (auto e = m.Word(kV, d.V)) return e;
  if (typed) {
    if (auto e = m.Word(kChainId, d.ChainID)) return e;
    if (auto e = decodeAccessList(m, kAccessList, d.AccessList)) return e;
    // yParity ends up in V, the one field kept for both names. If the node sends both they must
    // agree: v 0x1 with yParity 0x0 is refused.
    if (m.Has(kYParity)) {
      U256 y;
      if (auto e = m.Word(kYParity, y)) return e;
      if (m.Has(kV) && y != d.V) return m.Invalid(kYParity, errors::New("differs from \"v\""));
      d.V = y;
    }
  }
  // For a dynamic kind a gasPrice sent beside the caps is not read, so even a malformed one does
  // no harm.
  if (dynamic) {
    if (auto e = m.Word(kTip, d.GasTipCap)) return e;
    if (auto e = m.Word(kFeeCap, d.GasFeeCap)) return e;
  } else if (auto e = m.Word(kGasPrice, d.GasPrice)) {
    return e;
  }

  // The Celo members: on legacy only in the Celo shape, on 0x7c all three,
  // on 0x7b the fee currency alone.
  bool celoMembers = d.Type == CeloDynamicFeeTxType || d.Type == CeloDynamicFeeTxV2Type;
  if (d.Type == LegacyTxType) {
    // An explicit flag wins over the shape. With ethCompatible true, a feeCurrency in the same
    // object is ignored.
    if (m.Has(kEthCompatible)) {
      if (auto e = m.Bool(kEthCompatible, d.EthCompatible)) return e;
    } else {
      // Without the flag, one present Celo member is enough to mark the Celo shape; a null one
      // counts as absent and does not.
      d.EthCompatible = !(m.Has(kFeeCurrency) || m.Has(kGatewayFeeRecipient) || m.Has(kGatewayFee));
    }
    celoMembers = !d.EthCompatible;
  }
  if (celoMembers) {
    if (auto e = m.OptFixed(kFeeCurrency, d.FeeCurrency)) return e;
    if (d.Type != CeloDynamicFeeTxV2Type) {
      if (auto e = m.OptFixed(kGatewayFeeRecipient, d.GatewayFeeRecipient)) return e;
      if (m.Has(kGatewayFee))
        if (auto e = m.Word(kGatewayFee, d.GatewayFee)) return e;
    }
  }
  return {};
}

// For a single transaction. Lists call decodeTxData directly, so that they can hash many at once.
errors::Result<Transaction> decodeTx(dom::object obj) {
  TxData d;
  if (auto e = decodeTxData(obj, d)) return {{}, e};
  return {Transaction(std::move(d)), {}};
}

// ---- headers ----

enum HeaderMember {
  kParentHash,
  kMiner,
  kStateRoot,
  kTxRoot,
  kReceiptsRoot,
  kLogsBloom,
  kNumber,
  kGasUsed,
  kTimestamp,
  kExtraData,
  kRequiredHeader,  // the members above are on every block
  // Shares the value 10 with kRequiredHeader, so the marker takes no number of its own and the
  // later members stay in step with kHeaderNames.
  kSha3Uncles = kRequiredHeader,
  kDifficulty,
  kGasLimit,
  kMixHash,
  kHeaderNonce,
  kBaseFee,
  kWithdrawalsRoot,
  kBlobGasUsed,
  kExcessBlobGas,
  kParentBeaconRoot,
  kRequestsHash,
  kHeaderMembers
};

constexpr NameTable<kHeaderMembers> kHeaderNames{{
    "parentHash", "miner",      "stateRoot",    "transactionsRoot", "receiptsRoot", "logsBloom",
    "number",     "gasUsed",    "timestamp",    "extraData",        "sha3Uncles",   "difficulty",
    "gasLimit",   "mixHash",    "nonce",        "baseFeePerGas",    "withdrawalsRoot", "blobGasUsed",
    "excessBlobGas", "parentBeaconBlockRoot", "requestsHash"}};

// Members the table does not name, such as a full block's "transactions", are passed over, so a
// whole block object can be given as a header.
errors::Result<Header> decodeHeader(dom::object obj) {
  Members<kHeaderMembers> m{kHeaderNames, "header"};
  m.Read(obj);
  // Relies on the required members being numbered first, from 0 up to the marker.
  for (int i = 0; i < kRequiredHeader; ++i)
    if (auto e = m.Need(i)) return {{}, e};
  Header h;
  if (auto e = m.Fixed(kParentHash, h.ParentHash)) return {{}, e};
  if (auto e = m.Fixed(kMiner, h.Coinbase)) return {{}, e};
  if (auto e = m.Fixed(kStateRoot, h.Root)) return {{}, e};
  if (auto e = m.Fixed(kTxRoot, h.TxHash)) return {{}, e};
  if (auto e = m.Fixed(kReceiptsRoot, h.ReceiptHash)) return {{}, e};
  if (auto e = m.Fixed(kLogsBloom, h.Bloom)) return {{}, e};
  // The 64-bit limit means that NumberU64 loses nothing for a header decoded here.
  if (auto e = m.Big(kNumber, 64, h.Number)) return {{}, e};
  if (auto e = m.Uint64(kGasUsed, h.GasUsed)) return {{}, e};
  if (auto e = m.Uint64(kTimestamp, h.Time)) return {{}, e};
  if (auto e = m.Data(kExtraData, h.Extra)) return {{}, e};
  if (auto e = m.OptFixed(kSha3Uncles, h.UncleHash)) return {{}, e};
  if (auto e = m.OptBig(kDifficulty, 256, h.Difficulty)) return {{}, e};
  if (auto e = m.OptUint64(kGasLimit, h.GasLimit)) return {{}, e};
  if (auto e = m.OptFixed(kMixHash, h.MixDigest)) return {{}, e};
  if (auto e = m.OptFixed(kHeaderNonce, h.Nonce)) return {{}, e};
  if (auto e = m.OptBig(kBaseFee, 256, h.BaseFee)) return {{}, e};
  if (auto e = m.OptFixed(kWithdrawalsRoot, h.WithdrawalsHash)) return {{}, e};
  if (auto e = m.OptUint64(kBlobGasUsed, h.BlobGasUsed)) return {{}, e};
  if (auto e = m.OptUint64(kExcessBlobGas, h.ExcessBlobGas)) return {{}, e};
  if (auto e = m.OptFixed(kParentBeaconRoot, h.ParentBeaconRoot)) return {{}, e};
  if (auto e = m.OptFixed(kRequestsHash, h.RequestsHash)) return {{}, e};
  return {std::move(h), {}};
}

// ---- receipts ----

enum LogMember { kLogAddress, kLogTopics, kLogData, kLogBlockNumber, kLogTxHash, kLogTxIndex, kLogBlockHash, kLogIndex, kLogRemoved, kLogMembers };

constexpr NameTable<kLogMembers> kLogNames{{
    "address", "topics", "data", "blockNumber", "transactionHash", "transactionIndex", "blockHash", "logIndex", "removed"}};

// Expects a fresh l, because topics are appended. Address, topics and data are required; the
// members that place the log in a chain may be absent or null, and then keep the defaults of Log.
errors::Error decodeLog(dom::element e, Log& l) {
  dom::object obj;
  if (auto ec = e.get_object().get(obj)) return typeError(ec, "object");
  Members<kLogMembers> m{kLogNames, "log"};
  m.Read(obj);
  for (int i : {kLogAddress, kLogTopics, kLogData})
    if (auto err = m.Need(i)) return err;
  if (auto err = m.Fixed(kLogAddress, l.Address)) return err;
  dom::array topics;
  if (auto err = m.Array(kLogTopics, topics)) return err;
  for (dom::element t : topics) {
    std::string_view s;
    if (auto ec = t.get_string().get(s)) return m.Invalid(kLogTopics, typeError(ec, "string"));
    Hash h;
    if (auto err = decodeFixed(s, h.data(), 32)) return m.Invalid(kLogTopics, err);
    l.Topics.push_back(h);
  }
  if (auto err = m.Data(kLogData, l.Data)) return err;
  if (m.Has(kLogBlockNumber))
    if (auto err = m.Uint64(kLogBlockNumber, l.BlockNumber)) return err;
  if (m.Has(kLogTxHash))
    if (auto err = m.Fixed(kLogTxHash, l.TxHash)) return err;
  if (m.Has(kLogTxIndex))
    if (auto err = m.Uint64(kLogTxIndex, l.TxIndex)) return err;
  if (m.Has(kLogBlockHash))
    if (auto err = m.Fixed(kLogBlockHash, l.BlockHash)) return err;
  if (m.Has(kLogIndex))
    if (auto err = m.Uint64(kLogIndex, l.Index)) return err;
  if (m.Has(kLogRemoved))
    if (auto err = m.Bool(kLogRemoved, l.Removed)) return err;
  return {};
}

enum ReceiptMember {
  kRcStatus,
  kRcTxHash,
  kRcBlockNumber,
  kRcCumulativeGas,
  kRcGasUsed,
  kRcBloom,
  kRcLogs,
  kRequiredReceipt,
  // Takes the marker's value, 7, so the required members are exactly those numbered 0 to 6.
  kRcType = kRequiredReceipt,
  kRcContract,
  kRcEffectiveGasPrice,
  kRcBlockHash,
  kRcTxIndex,
  kReceiptMembers
};

constexpr NameTable<kReceiptMembers> kReceiptNames{{
    "status", "transactionHash", "blockNumber", "cumulativeGasUsed", "gasUsed",   "logsBloom",
    "logs",   "type",            "contractAddress", "effectiveGasPrice", "blockHash", "transactionIndex"}};

// The receipt is built in a local and handed over only at the end; a failure on the way returns an
// empty one with the error.
errors::Result<Receipt> decodeReceipt(dom::object obj) {
  Members<kReceiptMembers> m{kReceiptNames, "receipt"};
  m.Read(obj);
  for (int i = 0; i < kRequiredReceipt; ++i)
    if (auto e = m.Need(i)) return {{}, e};
  Receipt r;
  if (auto e = m.Uint64(kRcStatus, r.Status)) return {{}, e};
  // The check runs on the full 64-bit value, so 0x2 is refused rather than read as a success.
  if (r.Status > 1) return {{}, m.Invalid(kRcStatus, errors::New("neither 0x0 nor 0x1"))};
  if (auto e = m.Fixed(kRcTxHash, r.TxHash)) return {{}, e};
  if (auto e = m.Big(kRcBlockNumber, 64, r.BlockNumber)) return {{}, e};
  if (auto e = m.Uint64(kRcCumulativeGas, r.CumulativeGasUsed)) return {{}, e};
  if (auto e = m.Uint64(kRcGasUsed, r.GasUsed)) return {{}, e};
  if (auto e = m.Fixed(kRcBloom, r.Bloom)) return {{}, e};
  dom::array logs;
  if (auto e = m.Array(kRcLogs, logs)) return {{}, e};
  r.Logs.reserve(jsonparse::RoomFor(logs.size()));
  for (dom::element le : logs) {
    Log l;
    if (auto e = decodeLog(le, l)) return {{}, m.Invalid(kRcLogs, e)};
    r.Logs.push_back(std::move(l));
  }
  if (m.Has(kRcType)) {
    uint64_t t = 0;
    if (auto e = m.Uint64(kRcType, t)) return {{}, e};
    // Unlike a transaction's type, this one is tested only for fitting a byte; an unfamiliar type
    // is kept as it is.
    if (t > 0xff) return {{}, m.Invalid(kRcType, errors::New("over 0xff"))};
    r.Type = uint8_t(t);
  }
  if (auto e = m.OptFixed(kRcContract, r.ContractAddress)) return {{}, e};
  if (auto e = m.OptBig(kRcEffectiveGasPrice, 256, r.EffectiveGasPrice)) return {{}, e};
  if (m.Has(kRcBlockHash))
    if (auto e = m.Fixed(kRcBlockHash, r.BlockHash)) return {{}, e};
  if (m.Has(kRcTxIndex))
    if (auto e = m.Uint64(kRcTxIndex, r.TransactionIndex)) return {{}, e};
  return {std::move(r), {}};
}

// The storage of a block's transaction array is kept for the next block,
// whichever thread lets it go: freeing an array of this size makes the
// allocator merge every small chunk it holds, and the next block's small
// allocations then pay for that. One array is kept, at most kKeptCapacity.
class KeptArrays {
 public:
  static constexpr size_t kHead = 64;  // before the array: its size, and T's alignment

  // Returns a block with at least want bytes after its head. Each block goes to one taker, since
  // the exchange empties the slot under the lock, and malloc runs once the lock is released.
  static void* Take(size_t want) {
    auto& k = kept();
    {
      std::lock_guard lock(k.mu);
      // The head is not rewritten on reuse: a block made for 4096 bytes and taken for 1000 still
      // records 4096, so its real size is known when it comes back.
      if (k.block && bytesOf(k.block) >= want) return std::exchange(k.block, nullptr);
    }
    void* b = std::malloc(kHead + want);
    if (!b) throw std::bad_alloc();
    std::memcpy(b, &want, sizeof want);
    return b;
  }
  // Takes the start of the block, head included, and not the array's address.
  static void Give(void* block) {
    if (const size_t bytes = bytesOf(block); bytes <= jsonparse::kKeptCapacity) {
      auto& k = kept();
      std::lock_guard lock(k.mu);
      // After the exchange, block is the former one, or null if none was kept, and free accepts
      // null. A smaller newcomer is not swapped in and is freed itself.
      if (!k.block || bytes >= bytesOf(k.block)) block = std::exchange(k.block, block);  // the larger serves more blocks
    }
    std::free(block);
  }

 private:
  static size_t bytesOf(const void* block) {
    size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    return bytes;
  }
  struct Kept {
    std::mutex mu;
    void* block = nullptr;
  };
  // Never destroyed: a block may be let go while statics are torn down.
  static Kept& kept() {
    static Kept* k = new Kept;
    return *k;
  }
};

// A standard allocator over KeptArrays. It has no state of its own, so any instance can release
// what another allocated, which is what comparing equal promises the containers.
template <typename T>
struct KeptArray {
  static_assert(alignof(T) <= KeptArrays::kHead);
  using value_type = T;
  KeptArray() = default;
  template <typename U>
  KeptArray(const KeptArray<U>&) {}
  template <typename U>
  bool operator==(const KeptArray<U>&) const { return true; }

  T* allocate(size_t n) {
    // Guards both the product and the head that Take adds, either of which could wrap to a small
    // size.
    if (n > (size_t(-1) - KeptArrays::kHead) / sizeof(T)) throw std::bad_array_new_length();
    return reinterpret_cast<T*>(static_cast<char*>(KeptArrays::Take(n * sizeof(T))) + KeptArrays::kHead);
  }
  // Steps back over the head, undoing the offset that allocate added; the two must use the same
  // kHead.
  void deallocate(T* p, size_t) { KeptArrays::Give(reinterpret_cast<char*>(p) - KeptArrays::kHead); }
};

// ---- entry points ----

template <typename T, typename F>
errors::Result<T> fromElement(dom::element v, std::string_view object, F decode) {
  // Here text and element entry points meet. A null or an array is refused before the decoder sees
  // it.
  dom::object obj;
  if (auto ec = v.get_object().get(obj)) return {{}, jsonError(object, ec)};
  return decode(obj);
}

template <typename T, typename F>
errors::Result<T> fromText(std::string_view json, std::string_view object, F decode) {
  // The elements live in the parser, so decoding has to finish inside the callback, and the result
  // must hold copies and no views.
  return jsonparse::WithDOM([&](dom::parser& parser) -> errors::Result<T> {
    dom::element root;
    // The last argument lets simdjson copy the text into a padded buffer, as it reads beyond the
    // end of its input and a string_view promises no room there.
    if (auto ec = parser.parse(json.data(), json.size(), true).get(root)) return {{}, jsonError(object, ec)};
    return fromElement<T>(root, object, decode);
  });
}

}  // namespace

errors::Result<Header> DecodeHeader(std::string_view json) { return fromText<Header>(json, "header", decodeHeader); }
errors::Result<Header> DecodeHeader(dom::element v) { return fromElement<Header>(v, "header", decodeHeader); }

errors::Result<Transaction> DecodeTransaction(std::string_view json) {
  return fromText<Transaction>(json, "transaction", decodeTx);
}
errors::Result<Transaction> DecodeTransaction(dom::element v) {
  return fromElement<Transaction>(v, "transaction", decodeTx);
}

errors::Result<Receipt> DecodeReceipt(std::string_view json) { return fromText<Receipt>(json, "receipt", decodeReceipt); }
errors::Result<Receipt> DecodeReceipt(dom::element v) { return fromElement<Receipt>(v, "receipt", decodeReceipt); }

errors::Result<Transactions> DecodeTransactions(dom::element v) {
  Transactions out;
  // A null list is a valid empty one, while any other value that is not an array is an error.
  if (v.is_null()) return {std::move(out), {}};
  dom::array arr;
  if (v.get_array().get(arr)) return {{}, errors::New("transaction list is not a JSON array")};
  // One allocation for the block's transactions (unless the list is longer
  // than any block's), filled in place: they live and go together. Each is
  // made just before it is decoded, so that its lines are still in cache
  // when the decoder writes them.
  auto store = std::make_shared<std::vector<Transaction, KeptArray<Transaction>>>();
  auto& txs = *store;
  txs.reserve(jsonparse::RoomFor(arr.size()));
  // Counts from zero for the error text: a bad second entry is reported as "transaction 1".
  size_t i = 0;
  for (dom::element elem : arr) {
    dom::object obj;
    errors::Error err;
    if (auto ec = elem.get_object().get(obj))
      err = jsonError("transaction", ec);
    else
      err = decodeTxData(obj, detail::TxMaker::Data(txs.emplace_back()));
    // One bad entry fails the whole list. The transactions made so far go with store, and none has
    // been handed out.
    if (err) return {{}, errors::Wrapf(err, "transaction {}: {}", i, err.Text())};
    ++i;
  }
  // All encodings first, one after another in one buffer, so that their
  // hashes can share permutations.
  auto& enc = detail::ScratchEncoder();
  // Offsets and not pointers, because the buffer may move as it grows. Encodings of 110 and 130
  // bytes in an empty buffer start at 0 and 110.
  std::vector<size_t> start, size;  // of each encoded kind's encoding, in order
  start.reserve(txs.size());
  size.reserve(txs.size());
  for (const auto& tx : txs) {
    // Opaque kinds get no entry, so these vectors can be shorter than txs.
    if (!IsSupportedTxType(tx.Type())) continue;
    start.push_back(enc.bytes().size());
    detail::EncodeTx(tx.Inner(), enc, detail::EncodeMode::Signed, nullptr);
    size.push_back(enc.bytes().size() - start.back());
  }
  std::vector<const uint8_t*> ptr(start.size());
  // Pointers are taken only now that the last encoding is written, and they serve until the
  // hashing is done; after that the buffer may be dropped.
  for (size_t k = 0; k < start.size(); ++k) ptr[k] = enc.bytes().data() + start[k];
  std::vector<Hash> hashes(ptr.size());
  Keccak256Many(ptr.data(), size.data(), ptr.size(), hashes.data());
  // A block of huge call data should not leave its encodings on the thread.
  if (enc.capacity() > jsonparse::kKeptCapacity) enc = rlp::Encoder{};
  out.reserve(txs.size());
  // Counts encoded transactions only, by the same test as the encoding loop. For an encoded, an
  // opaque and another encoded one, the hashes used are 0, the node's, and 1.
  size_t h = 0;
  for (auto& tx : txs) {
    if (IsSupportedTxType(tx.Type())) {
      detail::TxMaker::Seal(tx, hashes[h], size[h]);
      ++h;
    } else {
      // An opaque transaction is sealed with the node's hash and size 0, as it has no encoding to
      // measure.
      detail::TxMaker::Seal(tx, tx.Inner().NodeHash.value_or(Hash{}), 0);
    }
    // Each pointer shares ownership of the whole array, so holding one transaction keeps all of
    // the list in memory. Addresses are taken after the last emplace_back, since growth would move
    // the elements.
    out.emplace_back(store, &tx);
  }
  return {std::move(out), {}};
}

}  // namespace tavrin::celo
