// Starts a MariaDB server for a local run and keeps it until interrupted.
//
//   mariadb_launcher [--schema FILE] [--migrations DIR] [--datadir DIR] [--port N]
//                    [--password P | --password-file FILE]
//
// Prints the data source text on standard output once the server is ready.
// With --datadir the data is kept (and reused on the next start); without it
// a temporary directory is removed on exit. With --migrations the numbered
// schema changes of DIR not applied yet are applied at every start.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/mariadb.h"

int main(int argc, char** argv) {
  testsupport::MariaDbOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      fprintf(stderr, "missing value after %s\n", a.c_str());
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--schema") {
      o.schema_file = v;
    } else if (a == "--migrations") {
      o.migrations_dir = v;
    } else if (a == "--datadir") {
      o.data_dir = v;
    } else if (a == "--port") {
      o.port = std::stoi(v);
    } else if (a == "--password") {
      o.password = v;
    } else if (a == "--password-file") {
      // Kept off the command line, where every local user could read it.
      std::ifstream in(v);
      std::getline(in, o.password);
      if (!in || o.password.empty()) {
        fprintf(stderr, "cannot read a password from %s\n", v.c_str());
        return 2;
      }
    } else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::string error;
  auto db = testsupport::MariaDb::Start(o, &error);
  if (!db) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  printf("%s\n", db->DataSource().c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
