#include "cmd/action/rpc/server/service.h"

#include <fmt/format.h>
#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "cmd/action/rpc/action/codec.h"
#include "cmd/action/rpc/server/condition/action_fields.h"
#include "cmd/action/rpc/server/condition/condition.h"
#include "cmd/action/rpc/server/start_here.h"
#include "platform/core/context.h"
#include "platform/core/deadline.h"
#include "platform/json/writer.h"
#include "platform/resilience/breaker.h"
#include "platform/sql/conn.h"
#include "platform/sql/dsn.h"

namespace actionserver {

namespace asio = boost::asio;
using platform::sql::Arg;
using platform::sql::RawRows;

namespace {

// The condition fields, then `data`: it is stored and read back by id or IP
// but is neither a condition field nor a column of a condition answer.
using condition::kActionFields;
constexpr size_t kConditionFields = kActionFields.size();
constexpr size_t kStoredFields = kConditionFields + 1;

const char* Column(size_t i) { return i < kConditionFields ? kActionFields[i].column : "data"; }
const char* FieldName(size_t i) { return i < kConditionFields ? kActionFields[i].field : "data"; }

// What each column of model/schema/action.sql holds, in stored order:
// VARCHAR(n) n characters, TEXT 65,535 bytes, MEDIUMTEXT 16,777,215 bytes.
// A longer value is refused before the statement runs.
struct ColumnSize {
  size_t limit;
  bool characters;  // false: bytes
};
constexpr std::array<ColumnSize, kStoredFields> kColumnSizes = {{
    {64, true},         // id
    {255, true},        // subject_id
    {255, true},        // subject_name
    {65535, false},     // subject_description
    {255, true},        // subject_type
    {64, true},         // ip
    {255, true},        // subject_action
    {255, true},        // object_id
    {255, true},        // object_name
    {65535, false},     // object_description
    {65535, false},     // request_url
    {64, true},         // execute_date
    {16777215, false},  // data
}};

// Statement records show at most this much of each value; the rest is
// counted, not written ("...(N bytes)").
constexpr size_t kRecordedValueBytes = 256;

// Answer codes of the write methods (the callers read success and msg only).
constexpr int64_t kCodeOk = 0;
constexpr int64_t kCodeDuplicate = 409;
constexpr int64_t kCodeUnknown = 404;

std::string ColumnList(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += fmt::format("`{}`", Column(i));
  }
  return out;
}

const std::string& InsertSql() {
  static const std::string s = [] {
    std::string marks;
    for (size_t i = 0; i < kStoredFields; ++i) marks += i ? ", ?" : "?";
    return fmt::format("insert into `action` ({}) values ({})", ColumnList(kStoredFields), marks);
  }();
  return s;
}

const std::string& UpdateSql() {
  static const std::string s = [] {
    std::string set;
    for (size_t i = 1; i < kStoredFields; ++i) {
      if (i > 1) set += ',';
      set += fmt::format("`{}`=?", Column(i));
    }
    return fmt::format("update `action` set {} where `id` = ?", set);
  }();
  return s;
}

// The stored row of one id, to tell a repeated add from a different one.
const std::string& ByIdSql() {
  static const std::string s =
      fmt::format("select {} from `action` where `id` = ?", ColumnList(kStoredFields));
  return s;
}

// The order makes the answers stable from call to call.
constexpr const char* kOrder = " order by `execute_date`, `id`";

const std::string& ByIpSql() {
  static const std::string s =
      fmt::format("select {} from `action` where `ip` = ?{}", ColumnList(kStoredFields), kOrder);
  return s;
}

std::string ConditionSql(const std::string& where, int64_t limit) {
  static const std::string head =
      fmt::format("select {} from `action`", ColumnList(kConditionFields));
  return head + (where.empty() ? "" : " " + where) + kOrder + fmt::format(" limit {}", limit);
}

// The thirteen values of a write request, in column order.
template <class M>
std::array<const std::string*, kStoredFields> Values(const M& m) {
  return {&m.id(),
          &m.subjectid(),
          &m.subjectname(),
          &m.subjectdescription(),
          &m.subjecttype(),
          &m.ip(),
          &m.subjectaction(),
          &m.objectid(),
          &m.objectname(),
          &m.objectdescription(),
          &m.requesturl(),
          &m.executedate(),
          &m.data()};
}

// Text as the caller sent it: an empty field is stored as empty text, not NULL.
// The first value too long for its column, as the caller's error; none when
// all fit. Texts are valid UTF-8 here (protobuf checked them), so the
// characters are the bytes that do not continue one.
template <class M>
std::optional<std::string> TooLong(const M& m) {
  const auto values = Values(m);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = *values[i];
    const ColumnSize size = kColumnSizes[i];
    if (v.size() <= size.limit) continue;  // a character is at least a byte
    size_t n = v.size();
    if (size.characters) {
      n = static_cast<size_t>(std::count_if(v.begin(), v.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      }));
    }
    if (n > size.limit) {
      return fmt::format("{} is longer than {} {}", FieldName(i), size.limit,
                         size.characters ? "characters" : "bytes");
    }
  }
  return std::nullopt;
}

// True when the stored row (ByIdSql's columns) holds exactly the request's
// thirteen values, byte for byte.
template <class M>
bool SameRow(const RawRows& rows, const M& m) {
  if (rows.rows() != 1 || rows.columns.size() != kStoredFields) return false;
  const auto values = Values(m);
  for (size_t c = 0; c < kStoredFields; ++c) {
    const auto& stored = rows.values[c];
    if (!stored || *stored != *values[c]) return false;
  }
  return true;
}

template <class M>
std::vector<Arg> InsertArgs(const M& m) {
  std::vector<Arg> out;
  out.reserve(kStoredFields);
  for (const std::string* v : Values(m)) out.emplace_back(*v);
  return out;
}

template <class M>
std::vector<Arg> UpdateArgs(const M& m) {
  auto values = Values(m);
  std::vector<Arg> out;
  out.reserve(values.size());
  for (size_t i = 1; i < values.size(); ++i) out.emplace_back(*values[i]);
  out.emplace_back(*values[0]);
  return out;
}

// One row of ByIpSql into a message; NULL reads as empty text.
void FillModel(const RawRows& rows, size_t row, action::ActionModel* m) {
  const size_t width = rows.columns.size();
  static const std::string kEmpty;
  auto v = [&](size_t c) -> const std::string& {
    const auto& x = rows.values[row * width + c];
    return x ? *x : kEmpty;
  };
  m->set_id(v(0));
  m->set_subjectid(v(1));
  m->set_subjectname(v(2));
  m->set_subjectdescription(v(3));
  m->set_subjecttype(v(4));
  m->set_ip(v(5));
  m->set_subjectaction(v(6));
  m->set_objectid(v(7));
  m->set_objectname(v(8));
  m->set_objectdescription(v(9));
  m->set_requesturl(v(10));
  m->set_executedate(v(11));
  m->set_data(v(12));
}

int32_t Count(size_t n) {
  return static_cast<int32_t>(std::min<size_t>(n, std::numeric_limits<int32_t>::max()));
}

// A fresh random identifier in the UUID version 4 form.
std::string NewMsgId() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  const uint64_t a = gen();
  const uint64_t b = gen();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     ((b >> 48) & 0x3fff) | 0x8000, b & 0xffffffffffffULL);
}

grpc::Status DbFailure(const platform::Error& e) {
  if (e.node() == platform::resilience::BreakerOpenError().node()) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                        "database breaker is open: statements failed too often lately, try again "
                        "shortly");
  }
  if (platform::IsDeadlineExceeded(e)) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, platform::kDeadlineExceeded);
  }
  if (platform::IsCanceled(e)) {
    return grpc::Status(grpc::StatusCode::CANCELLED, platform::kContextCanceled);
  }
  // The statement and its error are in the log already; the caller gets no
  // view of the schema or the server.
  return grpc::Status(grpc::StatusCode::INTERNAL, "database error");
}

}  // namespace

// Counts the calls whose statement may still run, so that a stop waits for
// them before it stops the threads their coroutines run on. A call takes no
// lock: only the last one out takes the mutex, so that a waiting stop cannot
// miss its wake-up.
class InFlight {
 public:
  void Add() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Done() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }
  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [this] { return count_.load(std::memory_order_acquire) == 0; });
  }

 private:
  std::atomic<int64_t> count_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

namespace {

// What writes a call's answer into grpc's buffer, once it is filled.
class AnswerWriter {
 public:
  virtual ~AnswerWriter() = default;
  virtual grpc::Status WriteAnswer() = 0;
};

// One call of one method, from the request that asks grpc to match it with
// an incoming call to the end of that call. Every event of a call comes back
// through the completion queue it was requested on, whose one thread runs
// them in turn: the match, the end of the call (`done`: the answer went out,
// the client cancelled or the server stopped) and the end of the answer's
// write (`finished`). Once matched, the call is deleted after both of the
// last two, in either order.
//
// A call that runs a statement gets a context that expires with the
// client's deadline and is cancelled when grpc reports the call cancelled;
// the statement's coroutine owns nothing and finishes the call from the io
// thread where it ends. Finish may be started from any thread; nothing
// touches the call after it, as its events may delete it at once.
class AsyncCall {
 public:
  enum class Step { kMatched, kDone, kFinished };
  struct Tag {
    AsyncCall* call;
    Step step;
  };

  AsyncCall(size_t method, grpc::ServerCompletionQueue* cq) : method(method), cq(cq) {
    // Asked before the request, as grpc requires.
    gctx.AsyncNotifyWhenDone(&done_);
  }
  ~AsyncCall() {
    if (in_flight_) in_flight_->Done();
  }

  const size_t method;
  grpc::ServerCompletionQueue* const cq;
  grpc::ServerContext gctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer answer;
  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer> responder{&gctx};

  void* MatchedTag() { return &matched_; }

  // Counts the call until it is deleted, so that a stop waits for it.
  void Matched(InFlight& in_flight) {
    in_flight_ = &in_flight;
    in_flight.Add();
  }

  // The context of the call's statement: a child of the background context
  // that expires with the client's deadline (grpc's "no deadline" is a time
  // far in the future).
  const platform::Context& StartContext(const asio::any_io_executor& executor) {
    const auto left = gctx.deadline() - std::chrono::system_clock::now();
    if (left < std::chrono::hours(24 * 365)) {
      deadline_.emplace(executor, platform::Context::Background(),
                        platform::Context::Clock::now() +
                            std::chrono::duration_cast<platform::Context::Clock::duration>(left));
    } else {
      deadline_.emplace(executor, platform::Context::Background());
    }
    return deadline_->ctx();
  }
  const platform::Context& ctx() const { return deadline_->ctx(); }

  // The statement and its values, filled before the coroutine starts: `sql`
  // is one of the fixed texts, or `own_sql` for a compiled condition.
  std::string_view sql;
  std::string own_sql;
  std::vector<Arg> args;
  // The call's messages; the answer is written into `answer` before Finish.
  std::unique_ptr<AnswerWriter> messages;

  void Finish(const grpc::Status& status) {
    if (status.ok()) {
      responder.Finish(answer, status, &finished_);
    } else {
      responder.FinishWithError(status, &finished_);
    }
  }

  // The end of the call or of its answer's write; true when the call is
  // over and may be deleted. On the completion queue's thread.
  bool Ended(Step step) {
    // A cancelled call cancels its statement; its coroutine then finishes
    // the call at once.
    if (step == Step::kDone && gctx.IsCancelled() && deadline_) deadline_->Cancel();
    return --events_left_ == 0;
  }

 private:
  Tag matched_{this, Step::kMatched};
  Tag done_{this, Step::kDone};
  Tag finished_{this, Step::kFinished};
  int events_left_ = 2;  // done and finished
  InFlight* in_flight_ = nullptr;
  std::optional<platform::ContextDeadline> deadline_;
};

// The request and answer of one call in one protobuf arena, whose first
// block (`kFirstBlock` bytes) is part of the exchange: the rows of an answer
// and their texts then cost one allocation, not one per message and per
// text (texts longer than the string's own buffer still take one each).
// grpc hands over the request's bytes and takes the answer's: the methods
// are registered raw, so that a request that does not decode can be told
// what was wrong (grpc's own decoding answers Unimplemented, no message).
template <class Req, class Resp, size_t kFirstBlock>
class Exchange final : public AnswerWriter {
 public:
  explicit Exchange(grpc::ByteBuffer* out) : arena_(Options(block_)), out_(out) {
    req = google::protobuf::Arena::CreateMessage<Req>(&arena_);
    resp = google::protobuf::Arena::CreateMessage<Resp>(&arena_);
  }
  grpc::Status WriteAnswer() override {
    bool own_buffer = false;
    return grpc::SerializationTraits<Resp>::Serialize(*resp, out_, &own_buffer);
  }

  Req* req;
  Resp* resp;

 private:
  static google::protobuf::ArenaOptions Options(char* block) {
    google::protobuf::ArenaOptions o;
    o.initial_block = block;
    o.initial_block_size = kFirstBlock;
    return o;
  }
  alignas(std::max_align_t) char block_[kFirstBlock];  // before arena_, which uses it
  google::protobuf::Arena arena_;
  grpc::ByteBuffer* out_;
};

// Decodes the request's bytes into `req`; the caller's error when they do
// not decode. protobuf's parser only says no; the action codec, which
// accepts what it accepts, says why.
template <class Record, class Req>
std::optional<std::string> DecodeRequest(const grpc::ByteBuffer& raw, Req* req) {
  // A call whose message never came (its caller cancelled, or ended its
  // side, first) has no buffer at all. grpc's asynchronous API refuses it
  // before the match; should one get here, read as bytes it would be an
  // empty request and run as one: every action for a condition query.
  if (!raw.Valid()) return "request could not be decoded: no request message";
  grpc::ByteBuffer view(raw);  // shares the slices
  grpc::ProtoBufferReader reader(&view);
  if (req->ParseFromZeroCopyStream(&reader)) return std::nullopt;
  req->Clear();
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (raw.Dump(&slices).ok()) {
    for (const grpc::Slice& slice : slices) {
      bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
  }
  platform::Result<Record> why = actionclient::Decode<Record>(bytes);
  return "request could not be decoded: " +
         (why.ok() ? std::string(actionclient::kInvalidWireData) : why.error().Text());
}

}  // namespace

// The methods, registered raw for grpc's asynchronous API: grpc matches
// each incoming call with one of the requests we keep open per method on
// our completion queues, whose threads check the request and answer it, or
// start the statement's coroutine there; the coroutine resumes on the
// io_context once the statement is under way.
using RawService = action::Action::WithRawMethod_Ping<
    action::Action::WithRawMethod_AddActionLog<action::Action::WithRawMethod_GetActionLogByIp<
        action::Action::WithRawMethod_GetActionsByConditions<
            action::Action::WithRawMethod_UpdateActionLog<action::Action::Service>>>>>;

class ActionService final : public RawService {
 public:
  ActionService(platform::sql::SqlConn& conn, asio::io_context::executor_type executor,
                condition::Fields fields, int64_t max_rows, InFlight& in_flight)
      : conn_(conn),
        executor_(executor),
        start_executor_(StartHereExecutor<asio::io_context::executor_type>(executor)),
        fields_(std::move(fields)),
        max_rows_(max_rows),
        in_flight_(in_flight) {}

  static constexpr size_t kMethodCount = 5;

  // Asks grpc for the next call of `call`'s method on its queue.
  void Request(AsyncCall* call) {
    (this->*kMethods[call->method].request)(&call->gctx, &call->request, &call->responder, call->cq,
                                            call->cq, call->MatchedTag());
  }

  // Serves a matched call: answers it, or starts its statement.
  void Serve(AsyncCall* call) {
    call->Matched(in_flight_);
    StartHereScope here;
    (this->*kMethods[call->method].serve)(call);
  }

 private:
  using RequestFn = void (RawService::*)(grpc::ServerContext*, grpc::ByteBuffer*,
                                         grpc::ServerAsyncResponseWriter<grpc::ByteBuffer>*,
                                         grpc::CompletionQueue*, grpc::ServerCompletionQueue*,
                                         void*);
  struct Method {
    RequestFn request;
    void (ActionService::*serve)(AsyncCall*);
  };
  static const std::array<Method, kMethodCount> kMethods;

  static void Invalid(AsyncCall* call, const std::string& why) {
    call->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, why));
  }

  void Ping(AsyncCall* call) {
    Exchange<action::Request, action::Response, 512> m(&call->answer);
    if (auto bad = DecodeRequest<actionclient::Request>(call->request, m.req)) {
      return Invalid(call, *bad);
    }
    m.resp->set_pong(m.req->ping());
    call->Finish(m.WriteAnswer());
  }

  void AddActionLog(AsyncCall* call) {
    auto m =
        std::make_unique<Exchange<action::AddActionLogRequest, action::AddActionLogResponse, 2048>>(
            &call->answer);
    if (auto bad = DecodeRequest<actionclient::AddActionLogRequest>(call->request, m->req)) {
      return Invalid(call, *bad);
    }
    const action::AddActionLogRequest* req = m->req;
    action::AddActionLogResponse* resp = m->resp;
    if (req->id().empty()) return Invalid(call, "id is required");
    if (auto too_long = TooLong(*req)) return Invalid(call, *too_long);
    call->sql = InsertSql();
    call->args = InsertArgs(*req);
    call->messages = std::move(m);
    Spawn(call, Add(call, req, resp));
  }

  void UpdateActionLog(AsyncCall* call) {
    auto m = std::make_unique<
        Exchange<action::UpdateActionLogRequest, action::UpdateActionLogResponse, 2048>>(
        &call->answer);
    if (auto bad = DecodeRequest<actionclient::UpdateActionLogRequest>(call->request, m->req)) {
      return Invalid(call, *bad);
    }
    const action::UpdateActionLogRequest* req = m->req;
    action::UpdateActionLogResponse* resp = m->resp;
    if (req->id().empty()) return Invalid(call, "id is required");
    if (auto too_long = TooLong(*req)) return Invalid(call, *too_long);
    call->sql = UpdateSql();
    call->args = UpdateArgs(*req);
    call->messages = std::move(m);
    Spawn(call, Update(call, resp));
  }

  void GetActionLogByIp(AsyncCall* call) {
    auto m = std::make_unique<
        Exchange<action::GetActionLogByIpRequest, action::GetActionLogByIpResponse, 8192>>(
        &call->answer);
    if (auto bad = DecodeRequest<actionclient::GetActionLogByIpRequest>(call->request, m->req)) {
      return Invalid(call, *bad);
    }
    action::GetActionLogByIpResponse* resp = m->resp;
    call->sql = ByIpSql();
    call->args.emplace_back(m->req->ip());
    call->messages = std::move(m);
    Spawn(call, ByIp(call, resp));
  }

  void GetActionsByConditions(AsyncCall* call) {
    auto m =
        std::make_unique<Exchange<action::GetActionsByConditionsRequest,
                                  action::GetActionsByConditionsResponse, 8192>>(&call->answer);
    if (auto bad =
            DecodeRequest<actionclient::GetActionsByConditionsRequest>(call->request, m->req)) {
      return Invalid(call, *bad);
    }
    const action::GetActionsByConditionsRequest* req = m->req;
    action::GetActionsByConditionsResponse* resp = m->resp;
    // Linear in the text, which the language bounds: cheap enough for the
    // queue's thread.
    platform::Result<condition::Where> where = condition::Compile(req->conditions(), fields_);
    if (!where.ok()) return Invalid(call, where.error().Text());
    // One row beyond the limit tells whether the answer was cut.
    call->own_sql = ConditionSql(where->sql, max_rows_ + 1);
    call->sql = call->own_sql;
    for (std::string& v : where->values) call->args.emplace_back(std::move(v));
    call->messages = std::move(m);
    Spawn(call, Conditions(call, resp));
  }

  // Runs `work` and finishes the call with its status. The coroutine starts
  // on the queue's thread (Serve's scope), which sends the statement without
  // waiting for an io thread to pick the call up, and continues on the
  // io_context when the statement's answer comes.
  void Spawn(AsyncCall* call, asio::awaitable<grpc::Status> work) {
    call->StartContext(executor_);
    asio::co_spawn(start_executor_, std::move(work),
                   [call](std::exception_ptr e, grpc::Status status) {
                     if (e) status = grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
                     if (status.ok() && call->messages) status = call->messages->WriteAnswer();
                     call->Finish(status);
                   });
  }

  // Coroutines take raw pointers only: the call owns everything they use
  // and outlives them (grpc deletes it after Finish).
  asio::awaitable<grpc::Status> Add(AsyncCall* call, const action::AddActionLogRequest* req,
                                    action::AddActionLogResponse* resp) {
    const platform::Context ctx = call->ctx();
    platform::Result<platform::sql::ExecResult> r =
        co_await conn_.ExecCtx(ctx, call->sql, std::move(call->args));
    if (!r.ok()) {
      if (platform::sql::MysqlErrorNumber(r.error()) != platform::sql::kErDupEntry) {
        co_return DbFailure(r.error());
      }
      // A retried add (its first answer lost) finds its own row: the same
      // answer as the first time. Only other content is a duplicate.
      bool same = false;
      bool* same_out = &same;
      platform::sql::SqlConn::ReadRows read = [req, same_out](const RawRows& rows) {
        *same_out = SameRow(rows, *req);
        return platform::Error();
      };
      std::vector<Arg> id;
      id.emplace_back(req->id());
      platform::Error err =
          co_await conn_.QueryRaw(ctx, true, ByIdSql(), std::move(id), std::move(read));
      if (err) co_return DbFailure(err);
      if (!same) {
        resp->set_success(false);
        resp->set_msg("duplicate action id");
        resp->set_code(kCodeDuplicate);
        co_return grpc::Status::OK;
      }
    }
    resp->set_success(true);
    resp->set_msg("OK");
    resp->set_code(kCodeOk);
    co_return grpc::Status::OK;
  }

  asio::awaitable<grpc::Status> Update(AsyncCall* call, action::UpdateActionLogResponse* resp) {
    const platform::Context ctx = call->ctx();
    platform::Result<platform::sql::ExecResult> r =
        co_await conn_.ExecCtx(ctx, call->sql, std::move(call->args));
    if (!r.ok()) co_return DbFailure(r.error());
    // The connections count rows matched (CLIENT_FOUND_ROWS), so an update
    // that writes the values the row already holds still counts one.
    if (r->RowsAffected == 0) {
      resp->set_success(false);
      resp->set_msg("unknown action id");
      resp->set_code(kCodeUnknown);
      co_return grpc::Status::OK;
    }
    resp->set_success(true);
    resp->set_msg("OK");
    resp->set_code(kCodeOk);
    co_return grpc::Status::OK;
  }

  asio::awaitable<grpc::Status> ByIp(AsyncCall* call, action::GetActionLogByIpResponse* resp) {
    const platform::Context ctx = call->ctx();
    platform::sql::SqlConn::ReadRows read = [resp](const RawRows& rows) -> platform::Error {
      resp->mutable_data()->Reserve(static_cast<int>(std::min<size_t>(rows.rows(), INT32_MAX)));
      for (size_t r = 0; r < rows.rows(); ++r) FillModel(rows, r, resp->add_data());
      resp->set_total(Count(rows.rows()));
      return platform::Error();
    };
    platform::Error err =
        co_await conn_.QueryRaw(ctx, false, call->sql, std::move(call->args), std::move(read));
    if (err) co_return DbFailure(err);
    co_return grpc::Status::OK;
  }

  asio::awaitable<grpc::Status> Conditions(AsyncCall* call,
                                           action::GetActionsByConditionsResponse* resp) {
    const platform::Context ctx = call->ctx();
    const size_t max_rows = static_cast<size_t>(max_rows_);
    bool cut = false;
    bool* cut_out = &cut;
    platform::sql::SqlConn::ReadRows read = [resp, max_rows,
                                             cut_out](const RawRows& rows) -> platform::Error {
      action::ActionInfo* info = resp->mutable_data();
      for (const condition::FieldColumn& f : kActionFields) info->add_columns(f.field);
      const size_t n = std::min(rows.rows(), max_rows);
      const size_t width = rows.columns.size();
      for (size_t r = 0; r < n; ++r) {
        std::string text;
        platform::json::Writer w(text);
        w.BeginArray();
        for (size_t c = 0; c < width; ++c) {
          const auto& v = rows.values[r * width + c];
          if (v) {
            w.String(*v);
          } else {
            w.Null();
          }
        }
        w.EndArray();
        info->add_rows(std::move(text));
      }
      info->set_total(Count(n));
      *cut_out = rows.rows() > max_rows;
      return platform::Error();
    };
    platform::Error err =
        co_await conn_.QueryRaw(ctx, false, call->sql, std::move(call->args), std::move(read));
    if (err) co_return DbFailure(err);
    resp->set_code(0);
    resp->set_msg(cut ? fmt::format("OK (first {} rows)", max_rows) : std::string("OK"));
    resp->set_msgid(NewMsgId());
    co_return grpc::Status::OK;
  }

  platform::sql::SqlConn& conn_;
  asio::any_io_executor executor_;        // timers
  asio::any_io_executor start_executor_;  // the calls' coroutines
  const condition::Fields fields_;
  const int64_t max_rows_;
  InFlight& in_flight_;
  // Thirteen texts in a write request; about 700 bytes of arena per answer
  // row of a read.
};

const std::array<ActionService::Method, ActionService::kMethodCount> ActionService::kMethods = {{
    {&RawService::RequestPing, &ActionService::Ping},
    {&RawService::RequestAddActionLog, &ActionService::AddActionLog},
    {&RawService::RequestUpdateActionLog, &ActionService::UpdateActionLog},
    {&RawService::RequestGetActionLogByIp, &ActionService::GetActionLogByIp},
    {&RawService::RequestGetActionsByConditions, &ActionService::GetActionsByConditions},
}};

namespace {

// Requests kept open per method: a burst of calls is matched at once
// instead of one per round of the queue's thread.
constexpr int kOpenRequestsPerMethod = 8;

// Serves one completion queue until it is shut down and drained: matches,
// ends of calls and ends of answers. `accepting` turns false before the
// server stops; from then on a match asks for no successor.
void ServeQueue(grpc::ServerCompletionQueue* cq, ActionService* service,
                const std::atomic<bool>* accepting) {
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
    auto* t = static_cast<AsyncCall::Tag*>(tag);
    AsyncCall* call = t->call;
    if (t->step != AsyncCall::Step::kMatched) {
      if (call->Ended(t->step)) delete call;
      continue;
    }
    // A request that was never matched comes back not ok when the server
    // stops; it has no other event.
    if (!ok) {
      delete call;
      continue;
    }
    if (accepting->load(std::memory_order_acquire)) {
      service->Request(new AsyncCall(call->method, cq));
    }
    service->Serve(call);
  }
}

}  // namespace

struct Server::State {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  InFlight in_flight;
  std::unique_ptr<platform::sql::SqlConn> conn;
  std::unique_ptr<ActionService> service;
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::thread cq_thread;
  std::atomic<bool> accepting{true};
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  bool stopped = false;
};

namespace {

// Why grpc could not listen: grpc only says that it could not, so the
// address is tried once more here to tell a taken port from the rest.
platform::Error ListenError(const std::string& address) {
  const std::string generic = fmt::format("listen tcp {}: cannot listen", address);
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return platform::Error::New(generic);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) {
    return platform::Error::New(generic);
  }
  bool in_use = false;
  for (addrinfo* a = found; a && !in_use; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EADDRINUSE) in_use = true;
    close(fd);
  }
  freeaddrinfo(found);
  if (in_use)
    return platform::Error::New(
        fmt::format("listen tcp {}: bind: address already in use", address));
  return platform::Error::New(generic);
}

}  // namespace

platform::Result<std::unique_ptr<Server>> Server::Start(const RpcServerConf& conf, int threads) {
  std::string text = conf.Mysql.DataSource;
  platform::Result<platform::sql::DataSource> settings = platform::sql::ParseDataSource(text);
  if (!settings.ok()) {
    return platform::Error::New("Mysql.DataSource: " + settings.error().Text());
  }
  // An update is judged by the rows it matched, not the rows it changed:
  // the connections must report found rows. The text, which keys the pool,
  // says so too.
  if (!settings->clientFoundRows) {
    text += text.find('?') == std::string::npos ? "?" : "&";
    text += "clientFoundRows=true";
    settings->clientFoundRows = true;
  }

  platform::Result<condition::Fields> fields =
      condition::Fields::Make(condition::ActionFieldTable());
  if (!fields.ok()) return fields.error();

  auto state = std::make_unique<State>();
  // A caller's short deadline is its own business, not the database's; and
  // payloads of megabytes are not copied into every statement record.
  state->conn = std::make_unique<platform::sql::SqlConn>(
      text, std::move(settings),
      platform::sql::SqlConnOptions{.caller_deadline_is_failure = false,
                                    .max_recorded_value_bytes = kRecordedValueBytes});
  state->service =
      std::make_unique<ActionService>(*state->conn, state->io.get_executor(),
                                      std::move(fields).value(), conf.MaxRows, state->in_flight);
  grpc::ServerBuilder builder;
  // A second server on a taken port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(conf.ListenOn, grpc::InsecureServerCredentials(), &state->port);
  builder.RegisterService(state->service.get());
  state->cq = builder.AddCompletionQueue();
  state->server = builder.BuildAndStart();
  if (!state->server || state->port == 0) {
    state->cq->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (state->cq->Next(&tag, &ok)) {
    }
    return ListenError(conf.ListenOn);
  }

  state->work.emplace(state->io.get_executor());
  for (int i = 0; i < std::max(threads, 1); ++i) {
    state->threads.emplace_back([s = state.get()] { s->io.run(); });
  }
  // One thread serves all of grpc's work: with no second thread polling
  // the same queue, a call costs no hand-over between grpc's threads.
  for (size_t m = 0; m < ActionService::kMethodCount; ++m) {
    for (int i = 0; i < kOpenRequestsPerMethod; ++i) {
      state->service->Request(new AsyncCall(m, state->cq.get()));
    }
  }
  state->cq_thread =
      std::thread(ServeQueue, state->cq.get(), state->service.get(), &state->accepting);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

int Server::port() const { return state_->port; }

void Server::Shutdown(std::chrono::milliseconds grace) {
  if (state_->stopped) return;
  state_->stopped = true;
  // Calls still running when the grace ends are cancelled, which cancels
  // their statements; their coroutines then answer at once. The queue's
  // thread keeps serving meanwhile: grpc returns once every call is over.
  state_->accepting.store(false, std::memory_order_release);
  state_->server->Shutdown(std::chrono::system_clock::now() + grace);
  state_->in_flight.WaitIdle(std::chrono::seconds(5));
  state_->cq->Shutdown();
  state_->cq_thread.join();
  state_->work.reset();
  state_->io.stop();
  for (std::thread& t : state_->threads) t.join();
  state_->threads.clear();
}

}  // namespace actionserver
