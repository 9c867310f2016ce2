// Errors are values: every fallible function returns an Error (or a Result<T>)
// and nothing is thrown across modules. An empty Error means success.
//
// An Error is a cheap-to-copy handle to an immutable node. A node has its own
// text (the "%+v" form), optionally a cause it wraps, and optionally a remote
// status (the shape of a gRPC status, kept free of grpc headers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class Error;

// One detail of a remote status: a protocol-buffer Any.
struct StatusDetail {
  std::string type_url;
  std::string value;  // raw bytes
  bool operator==(const StatusDetail&) const = default;
};

// The remote failure of a call: an integer code, a message and details.
struct RemoteStatus {
  int code = 0;
  std::string message;
  std::vector<StatusDetail> details;
};

// The name of a gRPC status code ("Unavailable"); "Code(%d)" for others.
std::string StatusCodeName(int code);

// Whether a gRPC status code says the server failed, which the call
// breakers and the balancer hold against it: DeadlineExceeded (4),
// Unimplemented (12), Internal (13), Unavailable (14) and DataLoss (15).
// Every other code is the caller's own business.
inline bool IsServerFailureCode(int code) { return code == 4 || (code >= 12 && code <= 15); }

// Base of every error node. Subclasses add their own data (the service's own
// error code, for instance) and are found again with Error::As / Error::Find.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The error's own text, the "%+v" form.
  virtual std::string Text() const = 0;
  // The wrapped cause; empty when this node wraps nothing.
  virtual Error Cause() const;
  // The remote status this node stands for, or nullptr.
  virtual const RemoteStatus* Status() const { return nullptr; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A plain error with the given text.
  static Error New(std::string text);
  // An error whose text is `text` and that names `cause` as what it wraps.
  static Error Wrap(Error cause, std::string text);
  // A remote status; its text is "rpc error: code = %s desc = %s".
  static Error FromStatus(RemoteStatus status);
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The text of the error ("" when there is none).
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  Error Cause() const;
  // Follows causes to the innermost error (itself when it wraps nothing).
  Error Innermost() const;
  // This node's remote status, or nullptr.
  const RemoteStatus* Status() const { return node_ ? node_->Status() : nullptr; }
  // True when this node is a remote status made by FromStatus, not a node of
  // its own (with its own text) that carries a status.
  bool IsBareStatus() const;
  // The first remote status along the chain of causes, with the node that holds it.
  std::pair<Error, const RemoteStatus*> FindStatus() const;

  // This node as T, or nullptr.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(node_.get());
  }
  // The first node along the chain of causes that is a T, or nullptr.
  template <class T>
  const T* Find() const;

  const ErrorNode* node() const { return node_.get(); }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
const T* Error::Find() const {
  for (Error e = *this; e; e = e.Cause()) {
    if (const T* t = e.As<T>()) return t;
  }
  return nullptr;
}

}  // namespace platform
