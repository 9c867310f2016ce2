/*
 * Opens MySQL connections from parsed settings, shares them among coroutines and runs each
 * statement on a thread belonging to its connection. A caller finds its pool through the
 * process-wide table, takes a worker, idle or newly connected, and hands it a job. The worker
 * thread executes the job, feeds rows to the reader if asked, returns itself to the pool and only
 * then wakes the caller. Cancellation races with completion on a one-time result: whichever comes
 * first decides what the caller sees, and a kill still under way holds the connection back from
 * the pool.
 */
#include "platform/sql/internal/pool.h"

#include <errmsg.h>
#include <fmt/format.h>

#include <map>

#include "platform/core/context.h"

namespace platform::sql::internal {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxStatementsPerConnection = 256;
constexpr size_t kMinStatementsPerConnection = 8;

// The server's max_prepared_stmt_count; its default when it cannot be read.
unsigned long long ServerStatementLimit(MYSQL* m) {
  // Any failure to read the limit, down to a NULL value, ends in this default, so a connection is
  // not refused because the variable could not be read.
  constexpr unsigned long long kDefault = 16382;
  static constexpr std::string_view q = "SELECT @@GLOBAL.max_prepared_stmt_count";
  if (mysql_real_query(m, q.data(), q.size()) != 0) return kDefault;
  MYSQL_RES* res = mysql_store_result(m);
  if (!res) return kDefault;
  unsigned long long n = kDefault;
  if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) n = std::strtoull(row[0], nullptr, 10);
  mysql_free_result(res);
  return n;
}

// The client library's global setup must not run on two threads at once, and connections are
// opened from several; call_once makes latecomers wait until the first has finished.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Guards text that is written into a statement rather than bound: ASCII letters, digits and
// underscores pass, an empty text does not. A leading digit is allowed, so "1e3" passes here
// though it fails PlainNumber.
bool PlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters: isalnum on a negative char is undefined.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Accepts an optional minus, digits and at most one dot that is not the last character: "-1.5" and
// ".5" pass; "-", "5." and "1.2.3" do not.
bool PlainNumber(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i >= s.size()) return false;
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && !dot) {
      dot = true;
    } else if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return s.back() != '.';
}

// The client library takes whole seconds, so milliseconds are rounded up: 250 becomes 1 and 1500
// becomes 2. Cutting instead would turn 250 into 0. Callers pass positive values only.
unsigned int Seconds(int64_t ms) { return static_cast<unsigned int>((ms + 999) / 1000); }

// Sets one session variable: numbers and plain words as they are (ON,
// DEFAULT), anything else bound as a text, never written into the statement.
Error SetSessionVariable(MYSQL* m, const std::string& name, const std::string& value) {
  if (!PlainIdentifier(name)) return Error::New("invalid session variable name: " + name);
  std::string v = value;
  // One pair of quotes with none inside marks the value as text and is taken off. 'ON' is
  // therefore bound as the text ON, while a bare ON goes into the statement as a keyword.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'' && v.find('\'', 1) == v.size() - 1) {
    v = v.substr(1, v.size() - 2);
  } else if (PlainNumber(v) || PlainIdentifier(v)) {
    std::string q = "SET SESSION `" + name + "` = " + v;
    if (mysql_real_query(m, q.data(), q.size()) != 0) return LastError(m);
    return Error();
  }
  std::string q = "SET SESSION `" + name + "` = ?";
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (!st) return LastError(m);
  Error err;
  MYSQL_BIND b{};
  // Both the value and its length are bound by address, so they have to stay in place until the
  // execute below has returned.
  unsigned long len = v.size();
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = v.data();
  b.buffer_length = len;
  b.length = &len;
  if (mysql_stmt_prepare(st, q.data(), q.size()) != 0 || mysql_stmt_bind_param(st, &b) ||
      mysql_stmt_execute(st) != 0) {
    // The error is kept in the statement handle and must be copied out before the handle is
    // closed.
    err = Error::Make<MysqlError>(mysql_stmt_errno(st), mysql_stmt_sqlstate(st),
                                  mysql_stmt_error(st));
  }
  mysql_stmt_close(st);
  return err;
}

}  // namespace

// Has to run before the next call on the handle, and before mysql_close, which frees the message
// text.
Error LastError(MYSQL* m) {
  return Error::Make<MysqlError>(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

// The options have to be set between mysql_init and mysql_real_connect, which applies them. On
// success the caller owns the handle; every failure after mysql_init closes it here.
Result<MYSQL*> Connect(const DataSource& ds) {
  LibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Error::New("out of memory");
  if (ds.timeout > 0) {
    unsigned int s = Seconds(ds.timeout);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (ds.readTimeout > 0) {
    unsigned int s = Seconds(ds.readTimeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (ds.writeTimeout > 0) {
    unsigned int s = Seconds(ds.writeTimeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  if (ds.maxAllowedPacket > 0) {
    unsigned long n = static_cast<unsigned long>(ds.maxAllowedPacket);
    mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &n);
  }
  mysql_options(m, MYSQL_SET_CHARSET_NAME, ds.charset.empty() ? "utf8mb4" : ds.charset.c_str());
  // Both values insist on an encrypted connection; only "true" also asks for the server's
  // certificate to be checked.
  if (ds.tls == "true" || ds.tls == "skip-verify") {
    my_bool on = 1;
    my_bool verify = ds.tls == "true";
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  if (!ds.allowNativePasswords) {
    // Every method but the plain native one.
    mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH,
                   "client_ed25519,caching_sha2_password,sha256_password,dialog");
  }
  unsigned long flags = 0;
  // Makes the server report matched rather than changed rows, which shows in RowsAffected: an
  // UPDATE matching 3 rows that already hold the new value gives 3 instead of 0.
  if (ds.clientFoundRows) flags |= CLIENT_FOUND_ROWS;

  std::string host;
  unsigned int port = 3306;
  const char* socket = nullptr;
  if (ds.net == "unix") {
    socket = ds.address.c_str();
    // The client library treats this host name as a request for the local socket.
    host = "localhost";
  } else {
    std::string_view a = ds.address.empty() ? std::string_view("127.0.0.1:3306") : ds.address;
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:3307"
    // gives port 3307 and the host "[::1]", whose brackets are then removed.
    size_t colon = a.rfind(':');
    std::string_view h = a.substr(0, colon == std::string_view::npos ? a.size() : colon);
    if (colon != std::string_view::npos) {
      port = static_cast<unsigned int>(
          std::strtoul(std::string(a.substr(colon + 1)).c_str(), nullptr, 10));
    }
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host = std::string(h);
    // Without this, the host "localhost" would make the library choose the Unix socket although
    // TCP was asked for.
    unsigned int proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  }
  if (!mysql_real_connect(m, host.c_str(), ds.user.c_str(), ds.password.c_str(),
                          ds.database.empty() ? nullptr : ds.database.c_str(), port, socket,
                          flags)) {
    Error e = LastError(m);
    mysql_close(m);
    return e;
  }
  Error err;
  if (!ds.collation.empty()) {
    // The name goes into the statement unbound, so it has to be a plain identifier.
    if (!PlainIdentifier(ds.collation)) {
      err = Error::New("invalid collation: " + ds.collation);
    } else {
      std::string q = "SET collation_connection = " + ds.collation;
      if (mysql_real_query(m, q.data(), q.size()) != 0) err = LastError(m);
    }
  }
  // Runs after the collation, so a session variable of the same name has the last word. The first
  // error, including one from the collation, ends the loop, and the half-configured connection is
  // closed.
  for (const auto& [name, value] : ds.sessionVariables) {
    if (err) break;
    err = SetSessionVariable(m, name, value);
  }
  if (err) {
    mysql_close(m);
    return err;
  }
  return m;
}

// ---- RowFeed ----

boost::asio::awaitable<Result<bool>> RowFeed::Next(RawRows& out) {
  // Each batch needs a fresh OneShot, because one can be completed and awaited only once.
  auto shot = std::make_shared<Shot>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A stop takes precedence over a normal end. Neither case waits, so asking again after the end
    // simply gives the same answer.
    if (stopped_) co_return stop_reason_;
    if (ended_) co_return end_error_ ? Result<bool>(end_error_) : Result<bool>(false);
    asked_ = shot;
    cv_.notify_all();
  }
  Result<bool> got = co_await shot->Wait();
  if (got.ok() && *got) {
    // The slot was filled before the shot completed, and the thread cannot refill it yet: Put and
    // End wait for asked_, which only the following Next sets. That is why one reader at a time is
    // required.
    std::lock_guard<std::mutex> lock(mu_);
    out = std::move(slot_);
    slot_ = RawRows();
  }
  co_return got;
}

// Wakes both sides: the thread through cv_, and a waiting reader through its shot.
void RowFeed::Stop(Error why) {
  std::shared_ptr<Shot> shot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    stop_reason_ = why ? std::move(why) : ContextCanceledError();
    shot = std::move(asked_);
    cv_.notify_all();
  }
  // Reading the reason without the lock is fine, as only the first Stop ever writes it.
  if (shot) shot->Complete(stop_reason_);
}

bool RowFeed::delivered() {
  std::lock_guard<std::mutex> lock(mu_);
  return delivered_;
}

// Blocks the connection's thread until the reader asks or stops. Taking asked_ out makes the next
// Put wait for a new request.
bool RowFeed::Put(RawRows batch) {
  std::shared_ptr<Shot> shot;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || asked_; });
    if (stopped_) return false;
    shot = std::move(asked_);
    slot_ = std::move(batch);
    delivered_ = true;
  }
  shot->Complete(true);
  return true;
}

// With batches of 100, a result of 250 rows arrives as two Puts and an End carrying 50 rows. The
// reader gets true for those 50, and its next call finds ended_ set and gets false. When there is
// an error, `last` is dropped and the error is the outcome.
void RowFeed::End(Error error, RawRows last) {
  std::shared_ptr<Shot> shot;
  Result<bool> outcome = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!error && !last.values.empty()) {
      // Only into an empty slot: the reader asks once it has taken the last.
      cv_.wait(lock, [&] { return stopped_ || asked_; });
      // ended_ may stay unset here, since Next looks at stopped_ first.
      if (stopped_) return;
      slot_ = std::move(last);
      delivered_ = true;
      outcome = true;
    } else if (error) {
      outcome = error;
    }
    ended_ = true;
    end_error_ = error;
    shot = std::move(asked_);
  }
  // There may be no request pending, after an error or an end without rows; the next call to Next
  // then reads the outcome from ended_ and end_error_.
  if (shot) shot->Complete(outcome);
}

// ---- Worker ----

bool ConnectionLost(unsigned error_number) {
  return error_number == CR_SERVER_GONE_ERROR || error_number == CR_SERVER_LOST;
}

// A limit of 1,000 gives 1000 / 4 / 64 = 3, raised to 8; a limit of 1,048,576 gives 4,096, cut to
// 256.
size_t StatementBudget(unsigned long long server_limit) {
  const unsigned long long share = server_limit / 4 / Pool::kMaxOpen;
  return static_cast<size_t>(std::clamp<unsigned long long>(share, kMinStatementsPerConnection,
                                                            kMaxStatementsPerConnection));
}

// Takes over the handle, which Loop closes. The limit is queried on the calling thread before the
// worker's own thread starts, so the two never use the handle together. thread_ must stay the last
// member declared: Loop uses the mutex, the condition and the task, which have to exist by then.
Worker::Worker(Pool* pool, MYSQL* mysql)
    : pool_(pool),
      mysql_(mysql),
      thread_id_(mysql_thread_id(mysql)),
      born_(Clock::now()),
      max_statements_(StatementBudget(ServerStatementLimit(mysql))),
      thread_([this] { Loop(); }) {}

Worker::~Worker() {
  if (thread_.joinable()) thread_.detach();
}

// Looked at when a connection is handed out from the idle list or given back, so reaching the age
// limit does not interrupt a running statement.
bool Worker::Expired(Clock::time_point now) const { return now - born_ >= Pool::kLifetime; }

void Worker::Quit() {
  std::lock_guard<std::mutex> lock(mu_);
  quit_ = true;
  // Notifying under the lock keeps the condition alive for this call: the thread cannot leave its
  // wait and delete the worker until the lock is released.
  cv_.notify_all();
}

// Runs tasks one at a time until told to quit, then frees the statements, the connection and the
// worker itself.
void Worker::Loop() {
  mysql_thread_init();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return quit_ || task_; });
      // A task already handed over is still run after Quit; the loop ends only when nothing is
      // left.
      if (!task_) break;
      // Moved out so that task_ is free again: the task puts this worker back into the pool before
      // it returns, and the next caller may store its own task meanwhile.
      task = std::move(task_);
      task_ = nullptr;
    }
    task();
  }
  for (auto& [text, st] : statements_) mysql_stmt_close(st);
  statements_.clear();
  mysql_close(mysql_);
  mysql_thread_end();
  // The pool forgets a worker once it has quit; nothing refers to it now.
  std::thread self = std::move(thread_);
  self.detach();
  delete this;
}

// The cache is keyed by the exact text and owns the statements. When it is full, all of them are
// closed at once: with a budget of 63, the 64th distinct text empties it. A returned statement is
// therefore good only until the next Prepare. Failed statements are not kept.
Result<MYSQL_STMT*> Worker::Prepare(const std::string& query) {
  auto it = statements_.find(query);
  if (it != statements_.end()) return it->second;
  if (statements_.size() >= max_statements_) {
    for (auto& [text, st] : statements_) mysql_stmt_close(st);
    statements_.clear();
  }
  MYSQL_STMT* st = mysql_stmt_init(mysql_);
  if (!st) return LastError(mysql_);
  if (mysql_stmt_prepare(st, query.data(), query.size()) != 0) {
    Error e = Error::Make<MysqlError>(mysql_stmt_errno(st), mysql_stmt_sqlstate(st),
                                      mysql_stmt_error(st));
    mysql_stmt_close(st);
    return e;
  }
  statements_.emplace(query, st);
  return st;
}

// Runs on the worker's thread and leaves its whole outcome in `job`; broken_ tells Release whether
// the connection can be used again.
void Worker::Execute(Job& job) {
  auto fail = [&](MYSQL_STMT* st) {
    unsigned n = mysql_stmt_errno(st);
    job.error = Error::Make<MysqlError>(n, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
    // An error raised by the client library leaves the connection's state in doubt, whereas an
    // ordinary server error, such as a duplicate key, leaves it usable.
    if (n >= CR_MIN_ERROR && n <= CR_MAX_ERROR) broken_ = true;
    job.lost_running = ConnectionLost(n);
    job.executed = Clock::now();
  };
  auto prepared = Prepare(job.query);
  if (!prepared.ok()) {
    job.error = prepared.error();
    unsigned n = MysqlErrorNumber(job.error);
    if (n >= CR_MIN_ERROR && n <= CR_MAX_ERROR) broken_ = true;
    job.lost_unsent = ConnectionLost(n);
    job.executed = Clock::now();
    return;
  }
  MYSQL_STMT* st = *prepared;
  // The library reads as many binds as the statement has parameters, so a shorter array would be
  // read past its end. Nothing has been executed yet, and the connection stays usable.
  if (mysql_stmt_param_count(st) != job.args.size()) {
    job.error = Error::New(
        fmt::format("{} arguments provided, not matching sql", mysql_stmt_param_count(st)));
    job.executed = Clock::now();
    return;
  }
  // Sized once and never grown, because the binds point into the other two vectors. Text is not
  // copied either: the buffers point into job.args, which must not change until the execute
  // returns.
  std::vector<MYSQL_BIND> binds(job.args.size());
  std::vector<unsigned long> lengths(job.args.size());
  std::vector<my_bool> nulls(job.args.size());
  for (size_t i = 0; i < job.args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    if (auto* s = std::get_if<std::string>(&job.args[i])) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = s->data();
      lengths[i] = s->size();
    } else if (auto* n = std::get_if<NullableText>(&job.args[i])) {
      b.buffer_type = n->Valid ? MYSQL_TYPE_STRING : MYSQL_TYPE_NULL;
      b.buffer = n->String.data();
      lengths[i] = n->String.size();
      nulls[i] = !n->Valid;
    } else {
      // Bound as a signed 64-bit value; its length stays 0, which the library ignores for a type
      // of fixed size.
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &std::get<int64_t>(job.args[i]);
    }
    b.buffer_length = lengths[i];
  }
  if ((!binds.empty() && mysql_stmt_bind_param(st, binds.data())) || mysql_stmt_execute(st) != 0) {
    fail(st);
    return;
  }
  // Taken before any row is read, so the time excludes both the transfer and a slow reader.
  job.executed = Clock::now();
  if (!job.is_query) {
    job.exec.RowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    job.exec.LastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(st));
    if (mysql_stmt_field_count(st) > 0) {
      // Rows nobody asked for are read and dropped, or the connection could
      // not take the next statement.
      if (mysql_stmt_store_result(st) != 0) fail(st);
      mysql_stmt_free_result(st);
    }
    return;
  }
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (!meta) {
    mysql_stmt_free_result(st);
    return;  // a statement without a result set: no rows
  }
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < n; ++i) job.rows.columns.emplace_back(fields[i].name);
  mysql_free_result(meta);

  // Each column read into a small buffer first; longer values are fetched
  // again at their full length.
  constexpr size_t kSmall = 256;
  std::vector<char> buf(n * kSmall);
  std::vector<MYSQL_BIND> out(n);
  std::vector<unsigned long> len(n);
  std::vector<my_bool> isnull(n), err(n);
  for (unsigned i = 0; i < n; ++i) {
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = &buf[i * kSmall];
    out[i].buffer_length = kSmall;
    out[i].length = &len[i];
    out[i].is_null = &isnull[i];
    out[i].error = &err[i];
  }
  if (n > 0 && mysql_stmt_bind_result(st, out.data())) {
    fail(st);
    mysql_stmt_free_result(st);
    mysql_stmt_reset(st);
    return;
  }
  // A feed takes the rows a batch at a time; false once its reader stopped.
  auto hand_over = [&]() -> bool {
    RawRows batch;
    batch.columns = job.rows.columns;
    batch.values.swap(job.rows.values);
    return job.feed->Put(std::move(batch));
  };
  bool stopped = false;
  for (;;) {
    // Rows are read straight from the connection without storing the whole result first. A return
    // code for truncated data is no failure here: it falls through to the column loop, which
    // fetches the long values again.
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      Error e = Error::Make<MysqlError>(mysql_stmt_errno(st), mysql_stmt_sqlstate(st),
                                        mysql_stmt_error(st));
      unsigned no = mysql_stmt_errno(st);
      if (no >= CR_MIN_ERROR && no <= CR_MAX_ERROR) broken_ = true;
      job.error = e;
      // Drops only the rows not yet handed over; batches already given to a feed's reader remain
      // with it.
      job.rows = RawRows();
      break;
    }
    for (unsigned i = 0; i < n; ++i) {
      if (isnull[i]) {
        job.rows.values.emplace_back(std::nullopt);
      } else if (len[i] <= kSmall) {
        job.rows.values.emplace_back(std::string(&buf[i * kSmall], len[i]));
      } else {
        std::string full(len[i], '\0');
        MYSQL_BIND b{};
        unsigned long l = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = full.data();
        b.buffer_length = full.size();
        b.length = &l;
        mysql_stmt_fetch_column(st, &b, i, 0);
        job.rows.values.emplace_back(std::move(full));
      }
    }
    // Rows short of a full batch stay in job.rows; the task built in Start passes them to the
    // feed's End.
    if (job.feed && job.rows.rows() >= job.feed->batch_rows() && !hand_over()) {
      stopped = true;
      break;
    }
  }
  // Rows the reader no longer wants are read and dropped, so that the
  // connection can take the next statement; when that fails, it is not
  // used again.
  if (mysql_stmt_free_result(st) != 0 && stopped) broken_ = true;
}

Worker::Started Worker::Start(const std::shared_ptr<OneShot<Error>>& shot,
                              const std::shared_ptr<Job>& job, const Context& ctx) {
  auto control = std::make_shared<JobControl>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The job, the shot and the control are held by shared pointers, so a cancelled caller may
    // leave while the statement still runs.
    task_ = [this, job, shot, control] {
      bool send;
      {
        std::lock_guard<std::mutex> lock(control->mu);
        // Checked and recorded under one lock, so an abandonment either comes first and prevents
        // the sending, or sees `running` and asks for a kill.
        send = !control->abandoned;
        control->running = send;
      }
      if (send) Execute(*job);
      // The reader of a feed hears how the rows ended, with the rows since
      // the last batch (an abandoned job's reader has been stopped already).
      if (job->feed) {
        job->feed->End(send ? job->error : ContextCanceledError(),
                       send ? std::move(job->rows) : RawRows());
      }
      {
        // A kill asked for while the statement ran must have been answered
        // before this connection serves anyone else.
        std::unique_lock<std::mutex> lock(control->mu);
        control->running = false;
        control->cv.wait(lock, [&] { return !control->kill_pending; });
      }
      // Back in the pool before the caller resumes, so a caller's next
      // statement finds this connection idle instead of opening another.
      pool_->Release(this);
      shot->Complete(job->error);  // loses to an abandonment
    };
    cv_.notify_all();
  }
  // The abandonment touches neither this worker (it may have quit by then)
  // nor anything but the job's own state and the pool, which lives on.
  Pool* pool = pool_;
  const unsigned long id = thread_id_;
  std::shared_ptr<RowFeed> feed = job->feed;
  // Three outcomes are possible. Before the sending, the job is marked and never sent; while it
  // runs, a kill is requested; once the shot has been completed, Complete returns false and only
  // the feed is stopped.
  auto abandon = [pool, id, shot, control, feed](Error why) {
    bool kill = false;
    {
      // Deciding under the lock keeps the thread from releasing the
      // connection between the abandonment and the kill being asked for.
      std::lock_guard<std::mutex> lock(control->mu);
      if (shot->Complete(why)) {
        control->abandoned = true;
        kill = control->running;
        control->kill_pending = kill;
      }
    }
    // A thread waiting for the reader to ask for more rows stops waiting;
    // the kill, asked for first, cuts short the rows it then drops.
    if (feed) feed->Stop(why);
    if (!kill) return;
    pool->Kill(id, [control] {
      std::lock_guard<std::mutex> lock(control->mu);
      control->kill_pending = false;
      control->cv.notify_all();
    });
  };
  std::shared_ptr<void> registration = ctx.OnCancel([abandon, ctx] {
    Error why = ctx.Err();
    abandon(why ? why : ContextCanceledError());
  });
  return Started{std::move(registration), std::move(abandon)};
}

// A job with a feed needs a non-null `each`. After an abandonment the shot is already complete, so
// the final wait does not depend on the worker's thread.
boost::asio::awaitable<Error> Worker::Run(Context ctx, std::shared_ptr<Job> job,
                                          const SqlConn::EachRawBatch* each) {
  auto shot = std::make_shared<OneShot<Error>>();
  Started started = Start(shot, job, ctx);
  Error reader_error;
  if (job->feed) {
    // However this frame ends, the thread must not wait for a reader that
    // has gone.
    struct StopFeed {
      RowFeed& feed;
      ~StopFeed() { feed.Stop(ContextCanceledError()); }
    } stop_feed{*job->feed};
    for (;;) {
      RawRows batch;
      Result<bool> got = co_await job->feed->Next(batch);
      if (!got.ok() || !*got) break;  // the statement's own outcome follows below
      reader_error = co_await (*each)(std::move(batch));
      if (reader_error) {
        // The rest of the rows are not wanted: the statement is stopped on
        // the server as a cancelled one is.
        started.abandon(reader_error);
        break;
      }
    }
  }
  Error result = co_await shot->Wait();
  started.registration.reset();
  // If the statement had already finished when `each` failed, the abandonment lost and `result`
  // holds the statement's own outcome; the reader's error is then reported when that outcome is no
  // error.
  co_return result ? result : reader_error;
}

// ---- Pool ----

Pool::Pool(DataSource ds, MYSQL* first) : ds_(std::move(ds)) {
  // open_ counts idle connections, those in use and those still being made.
  open_ = 1;
  idle_.push_back(new Worker(this, first));
}

void Pool::Spawn() {
  // Counted before connecting, so callers arriving meanwhile cannot push the pool past kMaxOpen.
  ++open_;
  std::thread([this] {
    auto m = Connect(ds_);
    if (m.ok()) {
      // The new connection goes to whoever has waited longest, not necessarily to the caller that
      // caused it to be made.
      Release(new Worker(this, *m));
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    // The caller that asked for this connection hears why it failed.
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      // One failure answers one waiter; those that have already given up are skipped.
      if (w->Complete(m.error())) break;
    }
  }).detach();
}

// Also the way a newly made connection enters the pool.
void Pool::Release(Worker* w) {
  std::lock_guard<std::mutex> lock(mu_);
  if (w->broken() || w->Expired(Clock::now())) {
    --open_;
    w->Quit();
    // A retired connection is replaced only if somebody is waiting; otherwise the pool shrinks.
    if (!waiters_.empty()) Spawn();
    return;
  }
  while (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    // Complete returns false for a waiter whose context ended first, and the connection is offered
    // to the next one.
    if (waiter->Complete(w)) return;
  }
  idle_.push_back(w);
}

std::shared_ptr<void> Pool::Enqueue(const std::shared_ptr<Waiter>& waiter, const Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = Clock::now();
    // Looked at again under this lock, because a connection may have come back since Acquire found
    // none; queueing without the check could leave a caller waiting beside an idle connection.
    while (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      if (w->Expired(now)) {
        --open_;
        w->Quit();
        continue;
      }
      waiter->Complete(w);
      return nullptr;
    }
    waiters_.push_back(waiter);
    if (open_ < kMaxOpen) Spawn();
  }
  // Registered after mu_ is released, as the callback takes it. Completing and erasing under that
  // lock keeps the queue consistent with Release, and a waiter already given a connection keeps
  // it.
  return ctx.OnCancel([this, waiter, ctx] {
    Error why = ctx.Err();
    std::lock_guard<std::mutex> lock(mu_);
    if (waiter->Complete(why ? why : ContextCanceledError())) std::erase(waiters_, waiter);
  });
}

Worker* Pool::TakeIdle() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Clock::now();
  while (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    if (!w->Expired(now)) return w;
    --open_;
    w->Quit();
  }
  return nullptr;
}

boost::asio::awaitable<Result<Worker*>> Pool::Acquire(Context ctx) {
  if (ctx.Done()) co_return ctx.Err();
  // An idle connection is taken at once: no waiter, no cancellation to
  // register, no round through the executor.
  if (Worker* w = TakeIdle()) co_return w;
  auto waiter = std::make_shared<Waiter>();
  std::shared_ptr<void> registration = Enqueue(waiter, ctx);
  Result<Worker*> got = co_await waiter->Wait();
  registration.reset();
  co_return got;
}

// Returns without waiting for the server; `done` runs later on the killer thread, which the first
// kill starts.
void Pool::Kill(unsigned long id, std::function<void()> done) {
  std::lock_guard<std::mutex> lock(kill_mu_);
  kills_.emplace_back(id, std::move(done));
  if (!killer_started_) {
    killer_started_ = true;
    std::thread([this] { KillLoop(); }).detach();
  }
  kill_cv_.notify_all();
}

void Pool::KillLoop() {
  mysql_thread_init();
  // The killer keeps a connection of its own, not counted in open_, so a kill gets through even
  // when all pooled connections are busy.
  MYSQL* m = nullptr;
  for (;;) {
    std::pair<unsigned long, std::function<void()>> item;
    {
      std::unique_lock<std::mutex> lock(kill_mu_);
      kill_cv_.wait(lock, [&] { return !kills_.empty(); });
      item = std::move(kills_.front());
      kills_.pop_front();
    }
    // The kept connection may have died since the last kill, so a client error closes it and a
    // second attempt is made on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!m) {
        auto c = Connect(ds_);
        if (!c.ok()) break;
        m = *c;
      }
      std::string q = fmt::format("KILL QUERY {}", item.first);
      if (mysql_real_query(m, q.data(), q.size()) == 0) break;
      unsigned no = mysql_errno(m);
      if (no < CR_MIN_ERROR || no > CR_MAX_ERROR) break;  // e.g. the thread is gone
      mysql_close(m);
      m = nullptr;
    }
    // Called whether or not the kill succeeded: the worker's thread waits for this answer and
    // would otherwise never return to the pool.
    item.second();
  }
}

// ---- the process-wide table ----

namespace {

struct Entry {
  std::shared_ptr<Pool> pool;
  // Waiters of the opening attempt in progress; empty when none runs.
  std::vector<std::shared_ptr<OneShot<Result<std::shared_ptr<Pool>>>>> waiters;
  bool opening = false;
};

struct Table {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
};

Table& Pools() {
  static Table* table = new Table();  // never destroyed: worker threads outlive main
  return *table;
}

}  // namespace

namespace {

using PoolShot = OneShot<Result<std::shared_ptr<Pool>>>;

// Opens the pool of `text` on a thread of its own and hands it (or the
// failure) to every caller waiting then.
void Open(std::string text, DataSource ds) {
  std::thread([text = std::move(text), ds = std::move(ds)] {
    Result<std::shared_ptr<Pool>> r = Error::New("unset");
    auto m = Connect(ds);
    // Failing the ping counts as a failed opening; the error is copied before the handle is
    // closed.
    if (m.ok() && mysql_ping(*m) != 0) {
      Error e = LastError(*m);
      mysql_close(*m);
      m = e;
    }
    if (m.ok()) {
      r = std::make_shared<Pool>(ds, *m);
    } else {
      r = m.error();
    }
    Table& t = Pools();
    std::vector<std::shared_ptr<PoolShot>> waiters;
    {
      std::lock_guard<std::mutex> lock(t.mu);
      Entry& e = t.entries[text];
      e.opening = false;
      // After a failure the entry stays without a pool, so the next caller starts a new attempt.
      if (r.ok()) e.pool = *r;
      // Taken off the list under the lock and completed after it, so the table is not held while
      // callers are woken.
      waiters.swap(e.waiters);
    }
    for (auto& w : waiters) w->Complete(r);
  }).detach();
}

// Joins the opening of `text` (starting it when none runs); returns the
// registration of the cancellation, which takes the caller off the list.
std::shared_ptr<void> JoinOpening(const std::shared_ptr<PoolShot>& shot, const Context& ctx,
                                  const std::string& text, const DataSource& ds) {
  Table& t = Pools();
  {
    std::lock_guard<std::mutex> lock(t.mu);
    Entry& e = t.entries[text];
    // The opening may have finished between GetPool's look at the table and this one.
    if (e.pool) {
      shot->Complete(e.pool);
      return nullptr;
    }
    e.waiters.push_back(shot);
    if (!e.opening) {
      e.opening = true;
      // Started with the table locked: the opening thread needs the same lock to publish its
      // result, so it cannot miss the waiter just added.
      Open(text, ds);
    }
  }
  return ctx.OnCancel([shot, ctx, text] {
    Error why = ctx.Err();
    Table& t = Pools();
    std::lock_guard<std::mutex> lock(t.mu);
    // Losing here means the opening has already answered this caller, and there is nothing to take
    // off the list.
    if (!shot->Complete(why ? why : ContextCanceledError())) return;
    auto it = t.entries.find(text);
    if (it != t.entries.end()) std::erase(it->second.waiters, shot);
  });
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<Pool>>> GetPool(Context ctx, const std::string& text,
                                                              const DataSource& ds) {
  std::shared_ptr<Pool> open;
  {
    Table& t = Pools();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.entries.find(text);
    if (it != t.entries.end()) open = it->second.pool;
  }
  // An open pool is returned even if the context has ended; Acquire checks the context itself.
  if (open) co_return open;
  if (ctx.Done()) co_return ctx.Err();
  auto shot = std::make_shared<PoolShot>();
  std::shared_ptr<void> registration = JoinOpening(shot, ctx, text, ds);
  auto got = co_await shot->Wait();
  registration.reset();
  co_return got;
}

}  // namespace platform::sql::internal
