#include "platform/celo/json.hpp"

#include <array>
#include <string>

namespace tavrin::celo {

namespace dom = simdjson::dom;

namespace {

errors::Error missing(std::string_view name, std::string_view object) {
  return errors::Errorf("missing required field \"{}\" in {}", name, object);
}

errors::Error invalid(std::string_view name, std::string_view object, errors::Error cause) {
  auto text = fmt::format("invalid field \"{}\" in {}: {}", name, object, cause.Text());
  return errors::Wrap(std::move(cause), std::move(text));
}

errors::Error jsonError(std::string_view object, simdjson::error_code ec) {
  if (ec == simdjson::INCORRECT_TYPE) return errors::Errorf("{} is not a JSON object", object);
  return errors::Errorf("invalid JSON in {}: {}", object, simdjson::error_message(ec));
}

errors::Error typeError(simdjson::error_code ec, std::string_view want) {
  if (ec == simdjson::INCORRECT_TYPE) return errors::Errorf("want a JSON {}", want);
  return errors::New(simdjson::error_message(ec));
}

// The members an object's decoder cares about, by index into names. Scalar
// members are kept as string views into the document's string buffer; the
// others go to a handler as they come.
template <size_t N>
struct Members {
  const std::array<std::string_view, N>& names;
  std::array<std::string_view, N> val{};
  std::array<bool, N> present{};

  int lookup(std::string_view key) const {
    for (size_t i = 0; i < N; ++i)
      if (names[i] == key) return int(i);
    return -1;
  }

  // handler(index, value) -> Error for members with isNested(index); string members otherwise.
  template <typename IsNested, typename Handler>
  errors::Error Read(dom::object obj, std::string_view object, IsNested isNested, Handler handler) {
    for (auto [key, v] : obj) {
      int i = lookup(key);
      if (i < 0) continue;
      if (v.is_null()) {
        present[size_t(i)] = false;
        continue;
      }
      present[size_t(i)] = true;
      if (isNested(i)) {
        if (auto err = handler(i, v)) return err;
        continue;
      }
      std::string_view s;
      if (auto ec = v.get_string().get(s)) return invalid(names[i], object, typeError(ec, "string"));
      val[size_t(i)] = s;
    }
    return {};
  }
};

// Fixed-size values, numbers and byte strings out of a member's text.
struct Reader {
  std::string_view object;

  template <size_t N, typename Tag>
  errors::Error Fixed(std::string_view name, std::string_view s, FixedBytes<N, Tag>& out) const {
    if (auto err = hexutil::DecodeFixed(s, out.data(), N)) return invalid(name, object, err);
    return {};
  }
  errors::Error Uint64(std::string_view name, std::string_view s, uint64_t& out) const {
    auto [v, err] = hexutil::DecodeUint64(s);
    if (err) return invalid(name, object, err);
    out = v;
    return {};
  }
  errors::Error Word(std::string_view name, std::string_view s, U256& out) const {
    auto [v, err] = U256::FromHex(s);
    if (err) return invalid(name, object, err);
    out = v;
    return {};
  }
  errors::Error Big(std::string_view name, std::string_view s, unsigned bits, BigInt& out) const {
    auto [v, err] = hexutil::DecodeBig(s, bits);
    if (err) return invalid(name, object, err);
    out = std::move(v);
    return {};
  }
  errors::Error Data(std::string_view name, std::string_view s, Bytes& out) const {
    auto [v, err] = hexutil::Decode(s);
    if (err) return invalid(name, object, err);
    out = std::move(v);
    return {};
  }
};

errors::Error readBool(dom::element v, std::string_view name, std::string_view object, bool& out) {
  if (auto ec = v.get_bool().get(out)) return invalid(name, object, typeError(ec, "boolean"));
  return {};
}

// ---- access lists ----

constexpr std::array<std::string_view, 2> kTupleNames = {"address", "storageKeys"};

errors::Error decodeAccessList(dom::element v, AccessList& out) {
  constexpr std::string_view kObj = "access list";
  dom::array arr;
  if (auto ec = v.get_array().get(arr)) return invalid("accessList", "transaction", typeError(ec, "array"));
  out.clear();
  for (auto elem : arr) {
    dom::object obj;
    if (auto ec = elem.get_object().get(obj)) return invalid("accessList", "transaction", typeError(ec, "object"));
    AccessTuple t;
    bool haveKeys = false;
    Members<2> m{kTupleNames};
    auto err = m.Read(
        obj, kObj, [](int i) { return i == 1; },
        [&](int, dom::element keys) -> errors::Error {
          dom::array ka;
          if (auto ec = keys.get_array().get(ka)) return invalid("storageKeys", kObj, typeError(ec, "array"));
          for (auto k : ka) {
            std::string_view s;
            if (auto ec = k.get_string().get(s)) return invalid("storageKeys", kObj, typeError(ec, "string"));
            Hash h;
            if (auto e = hexutil::DecodeFixed(s, h.data(), 32)) return invalid("storageKeys", kObj, e);
            t.storageKeys.push_back(h);
          }
          haveKeys = true;
          return {};
        });
    if (err) return err;
    if (!m.present[0]) return missing("address", kObj);
    if (!haveKeys || !m.present[1]) return missing("storageKeys", kObj);
    if (auto e = Reader{kObj}.Fixed("address", m.val[0], t.address)) return e;
    out.push_back(std::move(t));
  }
  return {};
}

// ---- transactions ----

enum TxMember {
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
  kTxMembers
};

constexpr std::array<std::string_view, kTxMembers> kTxNames = {
    "type",  "chainId", "nonce",       "gasPrice", "maxPriorityFeePerGas", "maxFeePerGas", "gas",
    "to",    "value",   "input",       "accessList", "v",                  "r",            "s",
    "yParity", "feeCurrency", "gatewayFeeRecipient", "gatewayFee", "ethCompatible"};

errors::Result<Transaction> decodeTx(dom::object obj) {
  constexpr std::string_view kObj = "transaction";
  Members<kTxMembers> m{kTxNames};
  TxData d;
  bool ethCompatible = true;
  auto err = m.Read(
      obj, kObj, [](int i) { return i == kAccessList || i == kEthCompatible; },
      [&](int i, dom::element v) -> errors::Error {
        if (i == kAccessList) return decodeAccessList(v, d.AccessList);
        return readBool(v, "ethCompatible", kObj, ethCompatible);
      });
  if (err) return {{}, err};

  const Reader rd{kObj};
  auto need = [&](int i) -> errors::Error {
    if (!m.present[size_t(i)]) return missing(kTxNames[size_t(i)], kObj);
    return {};
  };
  auto word = [&](int i, U256& out) { return rd.Word(kTxNames[size_t(i)], m.val[size_t(i)], out); };
  auto addr = [&](int i, std::optional<Address>& out) -> errors::Error {
    if (!m.present[size_t(i)]) return {};
    Address a;
    if (auto e = rd.Fixed(kTxNames[size_t(i)], m.val[size_t(i)], a)) return e;
    out = a;
    return {};
  };

  if (m.present[kType]) {
    uint64_t t = 0;
    if (auto e = rd.Uint64("type", m.val[kType], t)) return {{}, e};
    if (t > 0xff || !IsSupportedTxType(uint8_t(t)))
      return {{}, errors::Wrapf(ErrTxTypeNotSupported, "transaction type {} not supported", m.val[kType])};
    d.Type = uint8_t(t);
  }
  const bool typed = d.Type != LegacyTxType;
  const bool dynamic = typed && d.Type != AccessListTxType;

  for (int i : {kNonce, kGas, kValue, kInput, kR, kS})
    if (auto e = need(i)) return {{}, e};
  if (typed) {
    if (auto e = need(kChainId)) return {{}, e};
    if (auto e = need(kAccessList)) return {{}, e};
    if (!m.present[kV] && !m.present[kYParity]) return {{}, missing("v", kObj)};
  } else if (auto e = need(kV)) {
    return {{}, e};
  }
  if (dynamic) {
    if (auto e = need(kTip)) return {{}, e};
    if (auto e = need(kFeeCap)) return {{}, e};
  } else if (auto e = need(kGasPrice)) {
    return {{}, e};
  }

  if (auto e = rd.Uint64("nonce", m.val[kNonce], d.Nonce)) return {{}, e};
  if (auto e = rd.Uint64("gas", m.val[kGas], d.Gas)) return {{}, e};
  if (auto e = word(kValue, d.Value)) return {{}, e};
  if (auto e = rd.Data("input", m.val[kInput], d.Data)) return {{}, e};
  if (auto e = word(kR, d.R)) return {{}, e};
  if (auto e = word(kS, d.S)) return {{}, e};
  if (auto e = addr(kTo, d.To)) return {{}, e};
  if (m.present[kV])
    if (auto e = word(kV, d.V)) return {{}, e};
  if (typed) {
    if (auto e = word(kChainId, d.ChainID)) return {{}, e};
    if (m.present[kYParity]) {
      U256 y;
      if (auto e = word(kYParity, y)) return {{}, e};
      if (m.present[kV] && y != d.V)
        return {{}, errors::New("invalid field \"yParity\" in transaction: differs from \"v\"")};
      d.V = y;
    }
  }
  if (dynamic) {
    if (auto e = word(kTip, d.GasTipCap)) return {{}, e};
    if (auto e = word(kFeeCap, d.GasFeeCap)) return {{}, e};
  } else if (auto e = word(kGasPrice, d.GasPrice)) {
    return {{}, e};
  }

  // The Celo members: on legacy only in the Celo shape, on 0x7c all three,
  // on 0x7b the fee currency alone.
  bool celoMembers = d.Type == CeloDynamicFeeTxType || d.Type == CeloDynamicFeeTxV2Type;
  if (d.Type == LegacyTxType) {
    bool anyCelo = m.present[kFeeCurrency] || m.present[kGatewayFeeRecipient] || m.present[kGatewayFee];
    d.EthCompatible = m.present[kEthCompatible] ? ethCompatible : !anyCelo;
    celoMembers = !d.EthCompatible;
  }
  if (celoMembers) {
    if (auto e = addr(kFeeCurrency, d.FeeCurrency)) return {{}, e};
    if (d.Type != CeloDynamicFeeTxV2Type) {
      if (auto e = addr(kGatewayFeeRecipient, d.GatewayFeeRecipient)) return {{}, e};
      if (m.present[kGatewayFee])
        if (auto e = word(kGatewayFee, d.GatewayFee)) return {{}, e};
    }
  }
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

constexpr std::array<std::string_view, kHeaderMembers> kHeaderNames = {
    "parentHash", "miner",      "stateRoot",    "transactionsRoot", "receiptsRoot", "logsBloom",
    "number",     "gasUsed",    "timestamp",    "extraData",        "sha3Uncles",   "difficulty",
    "gasLimit",   "mixHash",    "nonce",        "baseFeePerGas",    "withdrawalsRoot", "blobGasUsed",
    "excessBlobGas", "parentBeaconBlockRoot", "requestsHash"};

errors::Result<Header> decodeHeader(dom::object obj) {
  constexpr std::string_view kObj = "header";
  Members<kHeaderMembers> m{kHeaderNames};
  auto err = m.Read(
      obj, kObj, [](int) { return false; }, [](int, dom::element) { return errors::Error(); });
  if (err) return {{}, err};
  for (size_t i = 0; i < kRequiredHeader; ++i)
    if (!m.present[i]) return {{}, missing(kHeaderNames[i], kObj)};

  const Reader rd{kObj};
  Header h;
  auto name = [](int i) { return kHeaderNames[size_t(i)]; };
  auto fixed = [&](int i, auto& out) { return rd.Fixed(name(i), m.val[size_t(i)], out); };
  if (auto e = fixed(kParentHash, h.ParentHash)) return {{}, e};
  if (auto e = fixed(kMiner, h.Coinbase)) return {{}, e};
  if (auto e = fixed(kStateRoot, h.Root)) return {{}, e};
  if (auto e = fixed(kTxRoot, h.TxHash)) return {{}, e};
  if (auto e = fixed(kReceiptsRoot, h.ReceiptHash)) return {{}, e};
  if (auto e = fixed(kLogsBloom, h.Bloom)) return {{}, e};
  if (auto e = rd.Big("number", m.val[kNumber], 64, h.Number)) return {{}, e};
  if (auto e = rd.Uint64("gasUsed", m.val[kGasUsed], h.GasUsed)) return {{}, e};
  if (auto e = rd.Uint64("timestamp", m.val[kTimestamp], h.Time)) return {{}, e};
  if (auto e = rd.Data("extraData", m.val[kExtraData], h.Extra)) return {{}, e};

  auto optFixed = [&](int i, auto& out) -> errors::Error {
    if (!m.present[size_t(i)]) return {};
    typename std::remove_reference_t<decltype(out)>::value_type v;
    if (auto e = fixed(i, v)) return e;
    out = v;
    return {};
  };
  auto optU64 = [&](int i, std::optional<uint64_t>& out) -> errors::Error {
    if (!m.present[size_t(i)]) return {};
    uint64_t v = 0;
    if (auto e = rd.Uint64(name(i), m.val[size_t(i)], v)) return e;
    out = v;
    return {};
  };
  auto optBig = [&](int i, std::optional<BigInt>& out) -> errors::Error {
    if (!m.present[size_t(i)]) return {};
    BigInt v;
    if (auto e = rd.Big(name(i), m.val[size_t(i)], 256, v)) return e;
    out = std::move(v);
    return {};
  };
  if (auto e = optFixed(kSha3Uncles, h.UncleHash)) return {{}, e};
  if (auto e = optBig(kDifficulty, h.Difficulty)) return {{}, e};
  if (auto e = optU64(kGasLimit, h.GasLimit)) return {{}, e};
  if (auto e = optFixed(kMixHash, h.MixDigest)) return {{}, e};
  if (auto e = optFixed(kHeaderNonce, h.Nonce)) return {{}, e};
  if (auto e = optBig(kBaseFee, h.BaseFee)) return {{}, e};
  if (auto e = optFixed(kWithdrawalsRoot, h.WithdrawalsHash)) return {{}, e};
  if (auto e = optU64(kBlobGasUsed, h.BlobGasUsed)) return {{}, e};
  if (auto e = optU64(kExcessBlobGas, h.ExcessBlobGas)) return {{}, e};
  if (auto e = optFixed(kParentBeaconRoot, h.ParentBeaconRoot)) return {{}, e};
  if (auto e = optFixed(kRequestsHash, h.RequestsHash)) return {{}, e};
  return {std::move(h), {}};
}

// ---- receipts ----

enum LogMember { kLogAddress, kLogTopics, kLogData, kLogBlockNumber, kLogTxHash, kLogTxIndex, kLogBlockHash, kLogIndex, kLogRemoved, kLogMembers };

constexpr std::array<std::string_view, kLogMembers> kLogNames = {
    "address", "topics", "data", "blockNumber", "transactionHash", "transactionIndex", "blockHash", "logIndex", "removed"};

errors::Error decodeLog(dom::object obj, Log& l) {
  constexpr std::string_view kObj = "log";
  Members<kLogMembers> m{kLogNames};
  auto err = m.Read(
      obj, kObj, [](int i) { return i == kLogTopics || i == kLogRemoved; },
      [&](int i, dom::element v) -> errors::Error {
        if (i == kLogRemoved) return readBool(v, "removed", kObj, l.Removed);
        dom::array arr;
        if (auto ec = v.get_array().get(arr)) return invalid("topics", kObj, typeError(ec, "array"));
        for (auto t : arr) {
          std::string_view s;
          if (auto ec = t.get_string().get(s)) return invalid("topics", kObj, typeError(ec, "string"));
          Hash h;
          if (auto e = hexutil::DecodeFixed(s, h.data(), 32)) return invalid("topics", kObj, e);
          l.Topics.push_back(h);
        }
        return {};
      });
  if (err) return err;
  for (int i : {kLogAddress, kLogTopics, kLogData})
    if (!m.present[size_t(i)]) return missing(kLogNames[size_t(i)], kObj);
  const Reader rd{kObj};
  if (auto e = rd.Fixed("address", m.val[kLogAddress], l.Address)) return e;
  if (auto e = rd.Data("data", m.val[kLogData], l.Data)) return e;
  if (m.present[kLogBlockNumber])
    if (auto e = rd.Uint64("blockNumber", m.val[kLogBlockNumber], l.BlockNumber)) return e;
  if (m.present[kLogTxHash])
    if (auto e = rd.Fixed("transactionHash", m.val[kLogTxHash], l.TxHash)) return e;
  if (m.present[kLogTxIndex])
    if (auto e = rd.Uint64("transactionIndex", m.val[kLogTxIndex], l.TxIndex)) return e;
  if (m.present[kLogBlockHash])
    if (auto e = rd.Fixed("blockHash", m.val[kLogBlockHash], l.BlockHash)) return e;
  if (m.present[kLogIndex])
    if (auto e = rd.Uint64("logIndex", m.val[kLogIndex], l.Index)) return e;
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
  kRcType = kRequiredReceipt,
  kRcContract,
  kRcEffectiveGasPrice,
  kRcBlockHash,
  kRcTxIndex,
  kReceiptMembers
};

constexpr std::array<std::string_view, kReceiptMembers> kReceiptNames = {
    "status", "transactionHash", "blockNumber", "cumulativeGasUsed", "gasUsed",   "logsBloom",
    "logs",   "type",            "contractAddress", "effectiveGasPrice", "blockHash", "transactionIndex"};

errors::Result<Receipt> decodeReceipt(dom::object obj) {
  constexpr std::string_view kObj = "receipt";
  Members<kReceiptMembers> m{kReceiptNames};
  Receipt r;
  auto err = m.Read(
      obj, kObj, [](int i) { return i == kRcLogs; },
      [&](int, dom::element v) -> errors::Error {
        dom::array arr;
        if (auto ec = v.get_array().get(arr)) return invalid("logs", kObj, typeError(ec, "array"));
        for (auto elem : arr) {
          dom::object lo;
          if (auto ec = elem.get_object().get(lo)) return invalid("logs", kObj, typeError(ec, "object"));
          Log l;
          if (auto e = decodeLog(lo, l)) return invalid("logs", kObj, e);
          r.Logs.push_back(std::move(l));
        }
        return {};
      });
  if (err) return {{}, err};
  for (size_t i = 0; i < kRequiredReceipt; ++i)
    if (!m.present[i]) return {{}, missing(kReceiptNames[i], kObj)};
  const Reader rd{kObj};
  if (auto e = rd.Uint64("status", m.val[kRcStatus], r.Status)) return {{}, e};
  if (r.Status > 1)
    return {{}, errors::Errorf("invalid field \"status\" in receipt: {} is neither 0x0 nor 0x1", m.val[kRcStatus])};
  if (auto e = rd.Fixed("transactionHash", m.val[kRcTxHash], r.TxHash)) return {{}, e};
  if (auto e = rd.Big("blockNumber", m.val[kRcBlockNumber], 64, r.BlockNumber)) return {{}, e};
  if (auto e = rd.Uint64("cumulativeGasUsed", m.val[kRcCumulativeGas], r.CumulativeGasUsed)) return {{}, e};
  if (auto e = rd.Uint64("gasUsed", m.val[kRcGasUsed], r.GasUsed)) return {{}, e};
  if (auto e = rd.Fixed("logsBloom", m.val[kRcBloom], r.Bloom)) return {{}, e};
  if (m.present[kRcType]) {
    uint64_t t = 0;
    if (auto e = rd.Uint64("type", m.val[kRcType], t)) return {{}, e};
    if (t > 0xff) return {{}, errors::Errorf("invalid field \"type\" in receipt: {} is over 0xff", m.val[kRcType])};
    r.Type = uint8_t(t);
  }
  if (m.present[kRcContract]) {
    Address a;
    if (auto e = rd.Fixed("contractAddress", m.val[kRcContract], a)) return {{}, e};
    r.ContractAddress = a;
  }
  if (m.present[kRcEffectiveGasPrice]) {
    BigInt p;
    if (auto e = rd.Big("effectiveGasPrice", m.val[kRcEffectiveGasPrice], 256, p)) return {{}, e};
    r.EffectiveGasPrice = std::move(p);
  }
  if (m.present[kRcBlockHash])
    if (auto e = rd.Fixed("blockHash", m.val[kRcBlockHash], r.BlockHash)) return {{}, e};
  if (m.present[kRcTxIndex])
    if (auto e = rd.Uint64("transactionIndex", m.val[kRcTxIndex], r.TransactionIndex)) return {{}, e};
  return {std::move(r), {}};
}

// ---- entry points ----

template <typename T, typename F>
errors::Result<T> fromElement(dom::element v, std::string_view object, F decode) {
  dom::object obj;
  if (auto ec = v.get_object().get(obj)) return {{}, jsonError(object, ec)};
  return decode(obj);
}

template <typename T, typename F>
errors::Result<T> fromText(std::string_view json, std::string_view object, F decode) {
  // One parser per thread: a parser is costly to make and keeps its buffers.
  thread_local dom::parser parser;
  dom::element root;
  if (auto ec = parser.parse(json.data(), json.size(), true).get(root)) return {{}, jsonError(object, ec)};
  return fromElement<T>(root, object, decode);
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
  if (v.is_null()) return {std::move(out), {}};
  dom::array arr;
  if (v.get_array().get(arr)) return {{}, errors::New("transaction list is not a JSON array")};
  out.reserve(arr.size());
  size_t i = 0;
  for (dom::element elem : arr) {
    auto [tx, err] = DecodeTransaction(elem);
    if (err) return {{}, errors::Wrapf(err, "transaction {}: {}", i, err.Text())};
    out.push_back(std::make_shared<const Transaction>(std::move(tx)));
    ++i;
  }
  return {std::move(out), {}};
}

}  // namespace tavrin::celo
