#pragma once
// JSON-RPC 2.0 pieces shared by the transports: the batch element, the node's
// error kind, request encoding and answer decoding.
#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/errors/errors.hpp"
#include "platform/jsonrpc/json.hpp"

namespace tavrin::jsonrpc {

using Args = std::vector<Value>;

// One call of a batch. Result refers to the text that receives the raw JSON of
// the answer's "result" (kept with simdjson padding spare in its capacity).
struct BatchElem {
  std::string Method;
  std::vector<Value> Args;
  std::shared_ptr<std::string> Result;
  errors::Error Error;
};

// The error object of an answer. Only the decoder of answers makes these, so
// "is a node error" means exactly "the node answered with an error object".
class NodeError final : public errors::ErrorValue {
 public:
  NodeError(int64_t code, std::string message, std::string data)
      : code_(code), message_(std::move(message)), data_(std::move(data)) {}
  std::string Error() const override;
  int64_t Code() const { return code_; }
  const std::string& Message() const { return message_; }
  // Raw JSON text of "data", empty when absent.
  const std::string& Data() const { return data_; }

 private:
  int64_t code_;
  std::string message_;
  std::string data_;
};

// True when err itself (not something it wraps) is a node error.
bool IsNodeError(const errors::Error& err);

// An HTTP status outside 200..299. Text: "<code> <reason>[: <body>]". A node
// must not flood the log: only a prefix of the body is kept, cut on a UTF-8
// boundary, and the text then notes the body's full length.
class HTTPError final : public errors::ErrorValue {
 public:
  static constexpr size_t MaxBodyPrefix = 4096;
  // bodySize: the body's full length when body holds only its start (0: body is whole).
  HTTPError(int code, std::string reason, std::string body, uint64_t bodySize = 0);
  std::string Error() const override;
  int StatusCode() const { return code_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Body() const { return body_; }  // the kept prefix
  uint64_t BodySize() const { return bodySize_; }    // the full length

 private:
  int code_;
  std::string reason_;
  std::string body_;
  uint64_t bodySize_;
};

extern const errors::Error ErrNoResult;         // "no result in JSON-RPC response"
extern const errors::Error ErrNotObject;        // "JSON-RPC response is not a JSON object"
extern const errors::Error ErrNotArray;         // "JSON-RPC batch response is not a JSON array"
extern const errors::Error ErrMissingAnswer;    // "missing answer in JSON-RPC batch response"
extern const errors::Error ErrBodyTooLarge;     // "JSON-RPC response body larger than 256 MiB"
extern const errors::Error ErrTimeout;          // "JSON-RPC request timed out"

inline constexpr size_t MaxBodySize = size_t(256) << 20;

// What a transport offers: one call, or a batch. Safe from many threads.
class Caller {
 public:
  virtual ~Caller() = default;
  // Stores the raw text of "result" into *result (left empty for JSON null).
  virtual errors::Error Call(const context::Context& ctx, std::string* result, std::string_view method,
                             const Args& args) = 0;
  // Sends all elements as one batch; per-element outcomes land in the elements.
  virtual errors::Error BatchCall(const context::Context& ctx, std::span<BatchElem> elems) = 0;
};

// Appends {"jsonrpc":"2.0","id":id,"method":...,"params":[...]}.
errors::Error AppendRequest(std::string& out, uint64_t id, std::string_view method, const Args& args);
// A batch array whose element i has the id firstID + i.
errors::Error AppendBatchRequest(std::string& out, uint64_t firstID, std::span<const BatchElem> elems);

// Decodes the answer to a single request with the given id.
errors::Error DecodeAnswer(simdjson::padded_string_view body, uint64_t id, std::string* result);
// Decodes a batch answer and matches it to elems by id (element i has id
// firstID + i). Unanswered elements get ErrMissingAnswer; an answer with an id
// that matches no element, or a second answer for one, fails the whole batch.
errors::Error DecodeBatchAnswer(simdjson::padded_string_view body, uint64_t firstID, std::span<BatchElem> elems);

// True when nothing but whitespace follows what was read of doc.
inline bool AtEnd(simdjson::ondemand::document& doc) {
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// Copies raw into out, leaving simdjson's padding spare in its capacity.
void AssignPadded(std::string& out, std::string_view raw);

}  // namespace tavrin::jsonrpc
