// The listing endpoint under concurrent load against a plain C client loop
// running the same prepared statement at the same concurrency, in one run.
//
//   listing_bench [seconds=10] [concurrency=16]
//
// Starts a MariaDB server (the tests' launcher, schema file of deployments),
// fills the table with 1,000 rows, starts the built service (log records to
// files) and drives GET /get-actions with wrk for a filter matching 10 rows
// and for all 1,000 rows; then runs the statement through MariaDB
// Connector/C from `concurrency` threads, one connection each, for the same
// filters. Prints one line per case with both rates and their ratio.
#include <mysql.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "model/action.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;

// Both figures are read from wrk's printed report. When the rate line is missing, a default value
// is returned, so the request count is 0 as well, even if it had been parsed.
struct WrkResult {
  double rate = 0;  // requests per second, 0 on failure
  double requests = 0;
};

// One wrk run.
WrkResult WrkRate(int port, const std::string& body, int seconds, int concurrency) {
  const std::string dir = testsupport::MakeTempDir("listing-bench-wrk");
  const std::string script = dir + "/req.lua";
  // The body is pasted between single quotes of a Lua string, so it must not contain a single
  // quote, a backslash or a line break.
  testsupport::WriteFile(script, "wrk.method = \"GET\"\nwrk.body = '" + body +
                                     "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n");
  // wrk spreads the connections over its two threads and refuses to run with fewer connections
  // than threads, so concurrency has to be at least 2.
  testsupport::ChildProcess wrk(
      "/usr/bin/wrk",
      {"-t2", "-c" + std::to_string(concurrency), "-d" + std::to_string(seconds) + "s", "-s",
       script, "http://127.0.0.1:" + std::to_string(port) + "/get-actions"});
  wrk.WaitExit(std::chrono::seconds(seconds + 30));
  const std::string out = wrk.Stdout();
  std::smatch m;
  std::filesystem::remove_all(dir);
  // Error responses do not void the run: the report goes to stderr, but the rate below still
  // counts them.
  if (out.find("Non-2xx") != std::string::npos) fprintf(stderr, "%s", out.c_str());
  WrkResult r;
  // A report line "160000 requests in 10.00s" gives 160000, which main uses to spread the CPU time
  // over the requests.
  if (std::regex_search(out, m, std::regex("([0-9]+) requests in"))) r.requests = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) {
    r.rate = std::stod(m[1]);
    return r;
  }
  fprintf(stderr, "wrk: %s%s\n", out.c_str(), wrk.Stderr().c_str());
  return WrkResult();
}

// Statements per second of `concurrency` threads each running the listing
// statement with `values` (the 24 bound values) and reading every row.
double ClientRate(const testsupport::MariaDb& db, const std::vector<std::string>& values,
                  size_t want_rows, int seconds, int concurrency) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    // The lambda captures by reference, so the counters and values must outlive the threads; the
    // joins below see to that.
    threads.emplace_back([&] {
      // Each thread has its own handle, because a connection can't carry statements from two
      // threads at once.
      MYSQL* m = mysql_init(nullptr);
      if (!mysql_real_connect(m, "127.0.0.1", db.user().c_str(), db.password().c_str(),
                              db.database().c_str(), db.port(), nullptr, 0)) {
        failed = true;
        return;
      }
      mysql_set_character_set(m, "utf8mb4");
      MYSQL_STMT* st = mysql_stmt_init(m);
      const std::string& q = model::getActionsStatement();
      mysql_stmt_prepare(st, q.data(), q.size());
      std::vector<MYSQL_BIND> bind(values.size());
      std::vector<unsigned long> lens(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        // Zeroing leaves the parameter's is_null pointer unset, which the client library takes as
        // "not NULL", so every value is sent as text.
        memset(&bind[i], 0, sizeof(MYSQL_BIND));
        bind[i].buffer_type = MYSQL_TYPE_STRING;
        bind[i].buffer = const_cast<char*>(values[i].data());
        lens[i] = values[i].size();
        bind[i].buffer_length = lens[i];
        // The library keeps this address and reads it at execute time. The vectors are sized up
        // front, so their elements don't move.
        bind[i].length = &lens[i];
      }
      mysql_stmt_bind_param(st, bind.data());
      // Twelve text columns read into buffers, as a plain client would.
      std::vector<std::array<char, 256>> buf(12);
      std::vector<unsigned long> out_len(12);
      // Plain chars rather than vector<bool>, since the library needs the address of each flag.
      std::vector<char> is_null(12);
      std::vector<MYSQL_BIND> out(12);
      for (int i = 0; i < 12; ++i) {
        memset(&out[i], 0, sizeof(MYSQL_BIND));
        out[i].buffer_type = MYSQL_TYPE_STRING;
        out[i].buffer = buf[i].data();
        out[i].buffer_length = buf[i].size();
        out[i].length = &out_len[i];
        out[i].is_null = reinterpret_cast<my_bool*>(&is_null[i]);
      }
      mysql_stmt_bind_result(st, out.data());
      while (!stop) {
        // Storing the result brings all rows to the client first, so the fetches below read from
        // local memory.
        if (mysql_stmt_execute(st) != 0 || mysql_stmt_store_result(st) != 0) {
          failed = true;
          break;
        }
        size_t rows = 0;
        while (mysql_stmt_fetch(st) == 0) ++rows;
        mysql_stmt_free_result(st);
        // Fetch returns nonzero for an error as well as at the end of the rows, so the count is
        // what reveals a result cut short.
        if (rows != want_rows) failed = true;
        ++done;
      }
      mysql_stmt_close(st);
      mysql_close(m);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measuring window
  // The flag is tested only between statements; each thread finishes its current one, which still
  // counts.
  stop = true;
  for (auto& t : threads) t.join();
  if (failed) fprintf(stderr, "client loop: a statement failed or read the wrong row count\n");
  return static_cast<double>(done) / seconds;
}

// Flattens the filter's arguments into text, in the order the statement binds them. Only the
// String of a NullableText is kept, so a null one would be sent as its text; main fills these
// fields with non-null values.
std::vector<std::string> Values(const model::Action& f) {
  std::vector<std::string> out;
  for (const auto& v : model::getActionsArgs(f)) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      out.push_back(*s);
    } else {
      out.push_back(std::get<model::NullableText>(v).String);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 10;
  const int concurrency = argc > 2 ? std::stoi(argv[2]) : 16;
  std::string error;
  testsupport::MariaDbOptions o;
  o.schema_file = ACTION_SCHEMA_FILE;
  // Declared before the service process, so on return the service object is destroyed first and
  // the database after it.
  auto db = testsupport::MariaDb::Start(o, &error);
  if (!db) {
    fprintf(stderr, "MariaDB did not start: %s\n", error.c_str());
    return 1;
  }
  // 1,000 rows; subject_type 'ten' on ten of them.
  std::string insert = "USE action; INSERT INTO action VALUES ";
  for (int i = 0; i < 1000; ++i) {
    char row[400];
    snprintf(row, sizeof row,
             "%s('id-%04d','subject-%d','name %d','a subject description','%s','10.0.%d.%d',"
             "'login','object-%d','object %d','an object description','/path/%d',"
             "'2024-01-01 00:00:00',NULL)",
             i ? "," : "", i, i, i, i % 100 == 0 ? "ten" : "user", i / 250, i % 250, i, i, i);
    insert += row;
  }
  if (!db->Admin(insert, nullptr, &error)) {
    fprintf(stderr, "seeding: %s\n", error.c_str());
    return 1;
  }

  const std::string dir = testsupport::MakeTempDir("listing-bench");
  testsupport::ServingProcess s = testsupport::StartOnFreePort(
      [&](int port) {
        // The config contains the port, so it is written anew on each call of this function.
        const std::string cfg = dir + "/api.yaml";
        testsupport::WriteFile(
            cfg, "Name: action-api\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
                     "\nLog:\n  Mode: file\n  Path: " + dir + "/logs\nMysql:\n  DataSource: '" +
                     db->DataSource("?charset=utf8mb4&parseTime=true") +
                     "'\nCacheRedis: []\nAuth:\n  AccessSecret: s\n  AccessExpire: 1\n"
                     "  VornTokenExpire: 1\nActionRpc:\n  Target: 127.0.0.1:1\n"
                     "  NonBlock: true\n");
        return std::make_unique<testsupport::ChildProcess>(
            testsupport::BuildPath("cmd/action/api/action-api"),
            std::vector<std::string>{"-f", cfg}, "",
            std::vector<std::pair<std::string, std::string>>{});
      },
      "Starting server at");
  if (!s.process || s.process->exited()) {
    fprintf(stderr, "service did not start\n");
    return 1;
  }

  model::Action ten, all;
  // Sets each nullable text column to a non-null empty string and skips members of other types.
  // The "all" case expects all 1,000 rows from such a filter. This must run before SubjectType is
  // set, or it would overwrite it.
  for (model::Action* f : {&ten, &all}) {
    for (const auto& c : model::actionFieldColumns()) {
      if (auto* n = std::get_if<model::NullableText model::Action::*>(&c.member)) {
        (f->**n) = model::NullableText("", true);
      }
    }
  }
  ten.SubjectType = model::NullableText("ten", true);
  // The body drives the service and the filter drives the plain client, so both must describe the
  // same query. Only the client's row count is checked against rows.
  struct Case {
    const char* name;
    std::string body;
    model::Action filter;
    size_t rows;
  };
  const Case cases[] = {{"10 rows", "{\"subjectType\":\"ten\"}", ten, 10},
                        {"1000 rows", "", all, 1000}};
  printf("concurrency %d, %d s per run\n", concurrency, seconds);
  for (const Case& c : cases) {
    // The two CPU readings enclose just the wrk run. The client loop starts after it, so the two
    // loads don't compete.
    const double cpu0 = testsupport::CpuSeconds(s.process->pid());
    const WrkResult wrk = WrkRate(s.port, c.body, seconds, concurrency);
    const double cpu = testsupport::CpuSeconds(s.process->pid()) - cpu0;
    const double service = wrk.rate;
    const double client = ClientRate(*db, Values(c.filter), c.rows, seconds, concurrency);
    // With 8 s of CPU over 160000 requests this prints 50 us per request; 16000 req/s against
    // 20000 stmt/s prints 80%. A zero divisor prints 0.
    printf(
        "%-9s service %9.0f req/s (%6.1f us CPU/req)   plain client %9.0f stmt/s   ratio %5.1f "
        "%%\n",
        c.name, service, wrk.requests > 0 ? 1e6 * cpu / wrk.requests : 0.0, client,
        client > 0 ? 100.0 * service / client : 0.0);
    // Shows each case as soon as it is done, even when stdout is a pipe or a file.
    fflush(stdout);
  }
  s.process->Signal(SIGTERM);
  // The service logs into dir, so it is given time to exit before the directory is removed.
  s.process->WaitExit(5s);
  std::filesystem::remove_all(dir);
  return 0;
}
