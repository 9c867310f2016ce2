// The action service under load, each of its figures beside a baseline in
// the same run, at 1, 16 and 64 concurrent callers:
//   Ping              our server  vs a bare grpc++ server answering the same message
//   AddActionLog      our server  vs a plain C client (Connector/C, prepared statements)
//   GetActionLogByIp  our server  vs the same C client
// The database is a real MariaDB started here; the servers run in this
// process, the callers are threads with blocking stubs or their own C
// connections. Prints throughput (calls/s) and p99 latency of each.
#include <grpcpp/grpcpp.h>
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "cmd/action/rpc/server/config.h"
#include "cmd/action/rpc/server/service.h"
#include "platform/log/log.h"
#include "tests/support/mariadb.h"

using Clock = std::chrono::steady_clock;

namespace {

class BarePing final : public action::Action::Service {
  grpc::Status Ping(grpc::ServerContext*, const action::Request* in,
                    action::Response* out) override {
    out->set_pong(in->ping());
    return grpc::Status::OK;
  }
};

struct Result {
  double per_second = 0;
  double p99_us = 0;
  long errors = 0;
};

// Runs `call(caller, seq)` from `callers` threads for `seconds`.
Result Run(int callers, double seconds, const std::function<bool(int, long)>& call) {
  std::vector<std::vector<double>> lat(callers);
  std::atomic<long> errors{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (long seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
        auto t0 = Clock::now();
        if (!call(c, seq)) errors++;
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.per_second = all.size() / elapsed;
  r.p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.errors = errors;
  return r;
}

const char* kInsert =
    "insert into `action` (`id`,`subject_id`,`subject_name`,`subject_description`,`subject_type`,"
    "`ip`,`subject_action`,`object_id`,`object_name`,`object_description`,`request_url`,"
    "`execute_date`,`data`) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* kByIp =
    "select `id`,`subject_id`,`subject_name`,`subject_description`,`subject_type`,`ip`,"
    "`subject_action`,`object_id`,`object_name`,`object_description`,`request_url`,"
    "`execute_date`,`data` from `action` where `ip` = ? order by `execute_date`, `id`";

// One C connection with the two statements prepared, as a plain client would.
struct CClient {
  MYSQL* db = nullptr;
  MYSQL_STMT* insert = nullptr;
  MYSQL_STMT* by_ip = nullptr;
  char out[13][1024];
  unsigned long out_len[13];
  my_bool out_null[13];

  bool Open(const testsupport::MariaDb& m) {
    db = mysql_init(nullptr);
    if (!mysql_real_connect(db, "127.0.0.1", m.user().c_str(), m.password().c_str(),
                            m.database().c_str(), m.port(), nullptr, CLIENT_FOUND_ROWS)) {
      std::fprintf(stderr, "connect: %s\n", mysql_error(db));
      return false;
    }
    mysql_set_character_set(db, "utf8mb4");
    insert = mysql_stmt_init(db);
    by_ip = mysql_stmt_init(db);
    return mysql_stmt_prepare(insert, kInsert, std::strlen(kInsert)) == 0 &&
           mysql_stmt_prepare(by_ip, kByIp, std::strlen(kByIp)) == 0;
  }
  ~CClient() {
    if (insert) mysql_stmt_close(insert);
    if (by_ip) mysql_stmt_close(by_ip);
    if (db) mysql_close(db);
  }
  bool Insert(const std::vector<std::string>& values) {
    MYSQL_BIND b[13];
    std::memset(b, 0, sizeof b);
    unsigned long len[13];
    for (int i = 0; i < 13; ++i) {
      len[i] = values[i].size();
      b[i].buffer_type = MYSQL_TYPE_STRING;
      b[i].buffer = const_cast<char*>(values[i].data());
      b[i].buffer_length = len[i];
      b[i].length = &len[i];
    }
    return mysql_stmt_bind_param(insert, b) == 0 && mysql_stmt_execute(insert) == 0;
  }
  bool ByIp(const std::string& ip, int* rows) {
    MYSQL_BIND p;
    std::memset(&p, 0, sizeof p);
    unsigned long len = ip.size();
    p.buffer_type = MYSQL_TYPE_STRING;
    p.buffer = const_cast<char*>(ip.data());
    p.buffer_length = len;
    p.length = &len;
    if (mysql_stmt_bind_param(by_ip, &p) || mysql_stmt_execute(by_ip)) return false;
    MYSQL_BIND r[13];
    std::memset(r, 0, sizeof r);
    for (int i = 0; i < 13; ++i) {
      r[i].buffer_type = MYSQL_TYPE_STRING;
      r[i].buffer = out[i];
      r[i].buffer_length = sizeof out[i];
      r[i].length = &out_len[i];
      r[i].is_null = &out_null[i];
    }
    if (mysql_stmt_bind_result(by_ip, r) || mysql_stmt_store_result(by_ip)) return false;
    *rows = 0;
    while (mysql_stmt_fetch(by_ip) == 0) ++*rows;
    mysql_stmt_free_result(by_ip);
    return true;
  }
};

std::vector<std::string> Values(const std::string& id, const std::string& ip) {
  return {id, "subject-1", "alice", "a user", "user", ip, "login", "object-1", "doc",
          "a document", "/api/v1/docs/1", "2024-06-30 12:00:00", "{\"k\":\"v\"}"};
}

template <class M>
void FillModel(const std::vector<std::string>& v, M* m) {
  m->set_id(v[0]);
  m->set_subjectid(v[1]);
  m->set_subjectname(v[2]);
  m->set_subjectdescription(v[3]);
  m->set_subjecttype(v[4]);
  m->set_ip(v[5]);
  m->set_subjectaction(v[6]);
  m->set_objectid(v[7]);
  m->set_objectname(v[8]);
  m->set_objectdescription(v[9]);
  m->set_requesturl(v[10]);
  m->set_executedate(v[11]);
  m->set_data(v[12]);
}

void Print(const char* what, int callers, const Result& ours, const Result& base) {
  std::printf("%-17s %3d callers  ours %9.0f/s p99 %8.0f us  base %9.0f/s p99 %8.0f us  ratio %5.2f%s\n",
              what, callers, ours.per_second, ours.p99_us, base.per_second, base.p99_us,
              base.per_second > 0 ? ours.per_second / base.per_second : 0,
              ours.errors || base.errors ? "  (errors!)" : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::string error;
  testsupport::MariaDbOptions opt;
  opt.schema_file = std::string(ACTION_SOURCE_DIR) + "/model/schema/action.sql";
  auto db = testsupport::MariaDb::Start(opt, &error);
  if (!db) {
    std::fprintf(stderr, "mariadb: %s\n", error.c_str());
    return 1;
  }
  // Statement records would measure the terminal; errors still show.
  platform::log::LogConf log;
  log.Mode = "console";
  log.Encoding = "plain";
  log.Level = "error";
  log.ServiceName = "bench";
  if (platform::Error e = platform::log::SetUp(log)) std::fprintf(stderr, "%s\n", e.Text().c_str());

  actionserver::RpcServerConf conf;
  conf.ListenOn = "127.0.0.1:0";
  conf.Mysql.DataSource = db->DataSource("?charset=utf8mb4");
  conf.MaxRows = 1000;
  const int threads = std::max(1u, std::thread::hardware_concurrency());
  auto ours = actionserver::Server::Start(conf, threads);
  if (!ours.ok()) {
    std::fprintf(stderr, "server: %s\n", ours.error().Text().c_str());
    return 1;
  }
  BarePing bare;
  int bare_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &bare_port);
  builder.RegisterService(&bare);
  auto bare_server = builder.BuildAndStart();

  auto channel = [](int port) {
    grpc::ChannelArguments args;
    // One connection per caller thread set would hide nothing here: one
    // channel per server, as a client process would hold.
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials(), args);
  };
  auto our_stub = action::Action::NewStub(channel((*ours)->port()));
  auto bare_stub = action::Action::NewStub(channel(bare_port));

  // Ten rows behind the address every by-IP call reads.
  {
    CClient c;
    if (!c.Open(*db)) return 1;
    for (int i = 0; i < 10; ++i) c.Insert(Values("seed-" + std::to_string(i), "10.20.30.40"));
  }

  std::printf("each cell %.1f s; %d server threads; ratio = ours / baseline\n", seconds, threads);
  for (int callers : {1, 16, 64}) {
    auto ping = [](action::Action::Stub* stub) {
      return [stub](int, long) {
        grpc::ClientContext ctx;
        action::Request req;
        req.set_ping("ping");
        action::Response resp;
        return stub->Ping(&ctx, req, &resp).ok() && resp.pong() == "ping";
      };
    };
    Result o = Run(callers, seconds, ping(our_stub.get()));
    Result b = Run(callers, seconds, ping(bare_stub.get()));
    Print("Ping", callers, o, b);

    std::vector<std::unique_ptr<CClient>> cs;
    for (int i = 0; i < callers; ++i) {
      cs.push_back(std::make_unique<CClient>());
      if (!cs.back()->Open(*db)) return 1;
    }
    const std::string tag = std::to_string(callers);
    o = Run(callers, seconds, [&](int c, long seq) {
      grpc::ClientContext ctx;
      action::AddActionLogRequest req;
      FillModel(Values("rpc-" + tag + "-" + std::to_string(c) + "-" + std::to_string(seq),
                       "10.1.1.1"),
                &req);
      action::AddActionLogResponse resp;
      return our_stub->AddActionLog(&ctx, req, &resp).ok() && resp.success();
    });
    b = Run(callers, seconds, [&](int c, long seq) {
      return cs[c]->Insert(Values(
          "c-" + tag + "-" + std::to_string(c) + "-" + std::to_string(seq), "10.1.1.1"));
    });
    Print("AddActionLog", callers, o, b);

    o = Run(callers, seconds, [&](int, long) {
      grpc::ClientContext ctx;
      action::GetActionLogByIpRequest req;
      req.set_ip("10.20.30.40");
      action::GetActionLogByIpResponse resp;
      return our_stub->GetActionLogByIp(&ctx, req, &resp).ok() && resp.total() == 10;
    });
    b = Run(callers, seconds, [&](int c, long) {
      int rows = 0;
      return cs[c]->ByIp("10.20.30.40", &rows) && rows == 10;
    });
    Print("GetActionLogByIp", callers, o, b);
  }
  bare_server->Shutdown();
  (*ours)->Shutdown(std::chrono::milliseconds(100));
  std::fflush(stdout);
  return 0;
}
