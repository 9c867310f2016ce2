// The first byte picks one of the twelve messages; the rest is its wire form.
// Properties: our decoder accepts exactly what protobuf's generated parser
// accepts, except for text that our stricter UTF-8 rule refuses; what it
// accepts encodes to protobuf's own deterministic bytes for that message
// (unknown fields dropped), decodes again to the same record, and its text
// form is protobuf's single-line text with UTF-8 kept.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "api/proto/action.pb.h"
#include "cmd/action/rpc/action/codec.h"
#include "cmd/action/rpc/action/testing/protobuf_reference.h"
#include "fuzz/check.h"

namespace {

using actionclient::testing::DeterministicBytes;
using actionclient::testing::Utf8SingleLineText;

template <class M, class P>
void Check(std::string_view bytes) {
  auto ours = actionclient::Decode<M>(bytes);
  P theirs;
  bool protobuf_ok = theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  if (!ours.ok()) {
    FUZZ_CHECK(!protobuf_ok || ours.error().Text() == actionclient::kInvalidUtf8,
               "refused what protobuf accepts");
    return;
  }
  FUZZ_CHECK(protobuf_ok, "accepted what protobuf refuses");

  auto encoded = actionclient::Encode(*ours);
  FUZZ_CHECK(encoded.ok(), "a decoded message does not encode");
  theirs.DiscardUnknownFields();
  FUZZ_CHECK(*encoded == DeterministicBytes(theirs), "encoding differs from protobuf's");
  auto again = actionclient::Decode<M>(*encoded);
  FUZZ_CHECK(again.ok() && *again == *ours, "decode-encode-decode is not stable");
  FUZZ_CHECK(actionclient::TextForm(*ours) == Utf8SingleLineText(theirs), "text form differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static google::protobuf::LogSilencer* quiet = new google::protobuf::LogSilencer;
  (void)quiet;
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace actionclient;
  switch (data[0] % 12) {
    case 0:
      Check<Request, action::Request>(bytes);
      break;
    case 1:
      Check<Response, action::Response>(bytes);
      break;
    case 2:
      Check<ActionModel, action::ActionModel>(bytes);
      break;
    case 3:
      Check<AddActionLogRequest, action::AddActionLogRequest>(bytes);
      break;
    case 4:
      Check<AddActionLogResponse, action::AddActionLogResponse>(bytes);
      break;
    case 5:
      Check<GetActionLogByIpRequest, action::GetActionLogByIpRequest>(bytes);
      break;
    case 6:
      Check<GetActionLogByIpResponse, action::GetActionLogByIpResponse>(bytes);
      break;
    case 7:
      Check<ActionInfo, action::ActionInfo>(bytes);
      break;
    case 8:
      Check<GetActionsByConditionsRequest, action::GetActionsByConditionsRequest>(bytes);
      break;
    case 9:
      Check<GetActionsByConditionsResponse, action::GetActionsByConditionsResponse>(bytes);
      break;
    case 10:
      Check<UpdateActionLogRequest, action::UpdateActionLogRequest>(bytes);
      break;
    default:
      Check<UpdateActionLogResponse, action::UpdateActionLogResponse>(bytes);
      break;
  }
  return 0;
}
