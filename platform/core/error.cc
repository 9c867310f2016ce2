/*
 * Implements the stock nodes behind the Error handle: plain text, text around a cause, and a
 * remote status. The factories build them as shared, immutable nodes, so copying an Error copies
 * only a pointer. Innermost() and FindStatus() walk a chain through the virtual Cause() until it
 * gives an empty Error, which is what a node without its own override returns.
 */
#include "platform/core/error.h"

#include <array>

namespace platform {

namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// The cause's text is not added to this one: whoever wraps puts it into `text` if the message
// should show it. Status() stays null here even around a remote status, which FindStatus() reaches
// through Cause().
class WrapError final : public ErrorNode {
 public:
  WrapError(Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  Error Cause() const override { return cause_; }

 private:
  Error cause_;
  std::string text_;
};

class StatusError final : public ErrorNode {
 public:
  explicit StatusError(RemoteStatus status) : status_(std::move(status)) {}
  std::string Text() const override {
    return "rpc error: code = " + StatusCodeName(status_.code) + " desc = " + status_.message;
  }
  // Points into this node, so it is valid only while some Error holds the node.
  const RemoteStatus* Status() const override { return &status_; }

 private:
  RemoteStatus status_;
};

}  // namespace

std::string StatusCodeName(int code) {
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // Codes 0 to 16 have names: 14 gives "Unavailable", while 17 gives "Code(17)" and -1 gives
  // "Code(-1)".
  if (code >= 0 && code < static_cast<int>(kNames.size())) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

Error ErrorNode::Cause() const { return Error(); }

Error Error::New(std::string text) { return Make<TextError>(std::move(text)); }

Error Error::Wrap(Error cause, std::string text) {
  return Make<WrapError>(std::move(cause), std::move(text));
}

Error Error::FromStatus(RemoteStatus status) { return Make<StatusError>(std::move(status)); }

Error Error::Cause() const { return node_ ? node_->Cause() : Error(); }

Error Error::Innermost() const {
  Error e = *this;
  while (e) {
    Error next = e.Cause();
    if (!next) break;
    e = next;
  }
  return e;
}

bool Error::IsBareStatus() const {
  return dynamic_cast<const StatusError*>(node_.get()) != nullptr;
}

std::pair<Error, const RemoteStatus*> Error::FindStatus() const {
  for (Error e = *this; e; e = e.Cause()) {
    if (const RemoteStatus* s = e.Status()) return {e, s};
  }
  return {Error(), nullptr};
}

}  // namespace platform
