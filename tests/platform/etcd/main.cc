// The etcd clients live as long as the process, and their threads and grpc
// channels with them, as in the services; so this binary ends as the
// services do (_exit), without running static destructors (OpenSSL's and
// grpc's among them) under threads that still use what they tear down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(status);
}
