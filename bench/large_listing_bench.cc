// Memory of the listing endpoint under a burst of whole-table listings.
//
//   large_listing_bench [rows=100000] [clients=32]
//
// Starts a MariaDB server (the tests' launcher, schema file of deployments),
// fills the table with `rows` rows (about 360 bytes each as written), starts
// the built service (severe records only, a 30 s request time limit) and
// sends `clients` unfiltered GET /get-actions at once, twice:
//   once    each client asks once: how many answers came whole, how many
//           were refused with 503, how many were cut;
//   retry   each client asks again 50 ms after a refusal until it has the
//           whole answer: the time until all have it.
// Every answer is read as it arrives and only counted, not kept. Prints the
// service's resident memory before, its peak during each burst (sampled
// every 10 ms), and 10 s after each burst, with its CPU time per answered
// listing; and, as the reference, what one plain Connector/C client spends
// reading the same rows (store_result, every column fetched).
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/action_services.h"
#include "tests/support/mariadb.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in kB ("VmRSS"), 0 when unreadable.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

enum class Outcome { kWhole, kRefused, kCut };

// One listing on a connection of its own, read to its end and counted.
Outcome ListOnce(int port, size_t* bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return Outcome::kCut;
  }
  const std::string req = "GET /get-actions HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  (void)send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[64 * 1024];
  std::string head, tail;
  size_t total = 0;
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    if (head.size() < 12) head.append(buf, std::min<size_t>(n, 12 - head.size()));
    total += n;
    tail.append(buf, n);
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
  }
  close(fd);
  *bytes = total;
  if (head.rfind("HTTP/1.1 503", 0) == 0) return Outcome::kRefused;
  const bool ended = tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "0\r\n\r\n") == 0;
  return head.rfind("HTTP/1.1 200", 0) == 0 && ended ? Outcome::kWhole : Outcome::kCut;
}

// The highest resident memory of `pid` while `done` is false, every 10 ms.
long PeakWhile(pid_t pid, const std::atomic<bool>& done) {
  long peak = 0;
  while (!done) {
    peak = std::max(peak, StatusKb(pid, "VmRSS"));
    std::this_thread::sleep_for(10ms);
  }
  return std::max(peak, StatusKb(pid, "VmRSS"));
}

// Reads every row of the table once through Connector/C, as a plain client
// would; returns its CPU seconds (of this thread) and the rows read.
std::pair<double, size_t> PlainRead(const testsupport::MariaDb& db) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, "127.0.0.1", db.user().c_str(), db.password().c_str(),
                          db.database().c_str(), db.port(), nullptr, 0)) {
    return {0, 0};
  }
  timespec t0{}, t1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  size_t rows = 0;
  if (mysql_query(m, "SELECT * FROM action") == 0) {
    MYSQL_RES* res = mysql_store_result(m);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      rows += row[0] != nullptr;
    }
    mysql_free_result(res);
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  mysql_close(m);
  return {static_cast<double>(t1.tv_sec - t0.tv_sec) +
              1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec),
          rows};
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::stoi(argv[1]) : 100000;
  const int clients = argc > 2 ? std::stoi(argv[2]) : 32;
  std::string error;
  testsupport::MariaDbOptions o;
  o.schema_file = ACTION_SCHEMA_FILE;
  auto db = testsupport::MariaDb::Start(o, &error);
  if (!db) {
    fprintf(stderr, "MariaDB did not start: %s\n", error.c_str());
    return 1;
  }
  const std::string fill =
      "USE action; INSERT INTO action SELECT CONCAT('id-', LPAD(n, 7, '0')), CONCAT('subject-', "
      "n), "
      "CONCAT('name ', n), 'a subject description', 'user', CONCAT('10.0.', n % 250, '.', n % "
      "200), "
      "'login', CONCAT('object-', n), CONCAT('object ', n), 'an object description', "
      "CONCAT('/path/', n), '2024-01-01 00:00:00', NULL "
      "FROM (SELECT seq AS n FROM seq_1_to_" +
      std::to_string(rows) + ") AS t";
  if (!db->Admin(fill, nullptr, &error)) {
    fprintf(stderr, "filling the table: %s\n", error.c_str());
    return 1;
  }

  const std::string dir = testsupport::MakeTempDir("large-listing-bench");
  // No action service: only the listing is asked for.
  testsupport::ServingProcess s =
      testsupport::StartActionApi(dir, *db, "  Target: 127.0.0.1:1\n  NonBlock: true\n", "", 30000);
  if (!s.process || s.process->exited()) {
    fprintf(stderr, "service did not start\n");
    return 1;
  }
  const pid_t pid = s.process->pid();
  printf("%d rows, %d clients at once; service RSS at start %.1f MB\n", rows, clients,
         StatusKb(pid, "VmRSS") / 1024.0);

  for (const bool retry : {false, true}) {
    std::atomic<int> whole{0}, refused{0}, cut{0};
    std::atomic<size_t> bytes{0};
    std::atomic<bool> done{false};
    const double cpu0 = testsupport::CpuSeconds(pid);
    const auto start = Clock::now();
    std::thread sampler;
    long peak = 0;
    sampler = std::thread([&] { peak = PeakWhile(pid, done); });
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (;;) {
          size_t n = 0;
          const Outcome o = ListOnce(s.port, &n);
          if (o == Outcome::kRefused) {
            ++refused;
            if (retry) {
              std::this_thread::sleep_for(50ms);
              continue;
            }
          } else if (o == Outcome::kWhole) {
            ++whole;
            bytes = n;
          } else {
            ++cut;
          }
          return;
        }
      });
    }
    for (auto& t : threads) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();
    const double cpu = testsupport::CpuSeconds(pid) - cpu0;
    std::this_thread::sleep_for(10s);
    printf(
        "%-5s whole %2d, refused %4d, cut %2d in %5.1f s; answer %.1f MB; service RSS peak %7.1f "
        "MB, 10 s after %6.1f MB; %.3f s CPU per whole listing\n",
        retry ? "retry" : "once", whole.load(), refused.load(), cut.load(), took,
        static_cast<double>(bytes.load()) / 1e6, peak / 1024.0, StatusKb(pid, "VmRSS") / 1024.0,
        whole > 0 ? cpu / whole : 0.0);
    fflush(stdout);
  }
  const auto [plain_cpu, plain_rows] = PlainRead(*db);
  printf("reference: a plain Connector/C client reads the %zu rows with %.3f s CPU\n", plain_rows,
         plain_cpu);

  s.process->Signal(SIGTERM);
  s.process->WaitExit(5s);
  std::filesystem::remove_all(dir);
  return 0;
}
