// A unary call through the whole client chain (tracing without a tracer,
// call record, metrics collecting, breaker, deadline, transport, our codec)
// against a local server, beside a bare generic grpc++ call of the same bytes
// awaited the same way, in the same run. Prints the median latency and the
// process CPU per call of each (the server runs in this process too, so the
// difference of the two is what the chain adds).
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "cmd/action/rpc/action/action.h"
#include "cmd/action/rpc/action/codec.h"
#include "platform/metrics/metrics.h"
#include "platform/rpc/channel_args.h"
#include "platform/rpc/dial.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Service final : public action::Action::Service {
  grpc::Status GetActionLogByIp(grpc::ServerContext*, const action::GetActionLogByIpRequest* in,
                                action::GetActionLogByIpResponse* out) override {
    out->set_total(1);
    out->add_data()->set_ip(in->ip());
    return grpc::Status::OK;
  }
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

asio::awaitable<grpc::Status> BareCall(grpc::GenericStub& stub, const std::string& bytes,
                                       std::string& answer) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  grpc::Slice slice(bytes.data(), bytes.size());
  grpc::ByteBuffer req(&slice, 1), resp;
  auto ex = co_await asio::this_coro::executor;
  grpc::Status st =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(grpc::Status)>(
          [&](auto handler) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            stub.UnaryCall(&ctx, "/action.Action/GetActionLogByIp", grpc::StubOptions(), &req,
                           &resp, [h, ex](grpc::Status s) {
                             asio::post(ex,
                                        [h, s = std::move(s)]() mutable { (*h)(std::move(s)); });
                           });
          },
          asio::use_awaitable);
  std::vector<grpc::Slice> slices;
  resp.Dump(&slices);
  answer.clear();
  for (auto& s : slices) answer.append(reinterpret_cast<const char*>(s.begin()), s.size());
  co_return st;
}

struct Figures {
  double median_us;
  double cpu_us;
};

template <class Fn>
Figures Measure(asio::io_context& io, int n, Fn one) {
  std::vector<double> lat;
  lat.reserve(n);
  double cpu0 = CpuSeconds();
  auto f = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<int> {
        for (int i = 0; i < n; ++i) {
          auto t0 = Clock::now();
          co_await one();
          lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        co_return 0;
      },
      asio::use_future);
  io.run();
  io.restart();
  f.get();
  double cpu = (CpuSeconds() - cpu0) / n * 1e6;
  std::nth_element(lat.begin(), lat.begin() + n / 2, lat.end());
  return {lat[n / 2], cpu};
}

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  Service service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  std::string target = "127.0.0.1:" + std::to_string(port);

  platform::metrics::EnableCollection();
  // The chain runs over the real connection (address set, picker); the bare
  // call over a channel of the same settings.
  auto conn = platform::rpc::Dial(target);
  if (!conn) return 1;
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                           platform::rpc::MakeChannelArguments({}));
  actionclient::defaultAction chain(
      std::make_shared<const platform::rpc::Client>(*conn, platform::rpc::ClientOptions{}));
  grpc::GenericStub stub(channel);
  actionclient::GetActionLogByIpRequest req;
  req.ip = "10.0.0.1";
  std::string bytes = *actionclient::Encode(req);
  std::string answer;

  asio::io_context io;
  auto bare = [&]() -> asio::awaitable<void> { co_await BareCall(stub, bytes, answer); };
  auto full = [&]() -> asio::awaitable<void> {
    auto r = co_await chain.GetActionLogByIp(platform::Context::Background(), req);
    if (!r) std::fprintf(stderr, "call failed: %s\n", r.error().Text().c_str());
  };
  Measure(io, n / 10, bare);  // warm-up
  Measure(io, n / 10, full);
  // Interleaved rounds, so drift of the machine hits both alike.
  Figures b{0, 0}, c{0, 0};
  for (int round = 0; round < 4; ++round) {
    Figures x = Measure(io, n / 4, bare), y = Measure(io, n / 4, full);
    b.median_us += x.median_us / 4;
    b.cpu_us += x.cpu_us / 4;
    c.median_us += y.median_us / 4;
    c.cpu_us += y.cpu_us / 4;
  }
  std::printf("calls per variant: %d\n", n);
  std::printf("bare grpc++ : median %.1f us, cpu %.1f us/call\n", b.median_us, b.cpu_us);
  std::printf("whole chain : median %.1f us, cpu %.1f us/call\n", c.median_us, c.cpu_us);
  std::printf("chain adds  : median %+.1f%%, cpu %+.1f us/call\n",
              (c.median_us / b.median_us - 1) * 100, c.cpu_us - b.cpu_us);
  server->Shutdown();
  return 0;
}
