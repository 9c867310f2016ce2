/*
 * Sends each statistics summary to a collector as a JSON POST. ReportPoster returns a function
 * that stamps the summary with the time and process id, has ReportJson build the body, posts it
 * and logs a failure. It waits for the answer on the calling thread, up to the given limit.
 */
#include "platform/pipeline/report_post.h"

#include <unistd.h>

#include <utility>

#include "platform/http/client.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace platform::pipeline {

namespace {

void Number(json::Writer& w, std::string_view key, double v) {
  w.Key(key);
  // The summary's values are finite; a refusal would leave the key without
  // a value, so it is written as zero instead.
  if (w.Float(v)) w.Int(0);
}

}  // namespace

std::string ReportJson(std::string_view name, int64_t unix_seconds, int64_t pid,
                       const log::StatSummary& s) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("tm");
  w.Int(unix_seconds);
  w.Key("pid");
  w.Int(pid);
  Number(w, "qps", s.qps);
  w.Key("drops");
  w.Int(s.drops);
  Number(w, "avg", s.average);
  Number(w, "med", s.median);
  Number(w, "t90", s.p90);
  Number(w, "t99", s.p99);
  Number(w, "t99p9", s.p999);
  w.EndObject();
  return out;
}

std::function<void(const log::StatSummary&)> ReportPoster(std::string url, std::string name,
                                                          std::chrono::milliseconds limit) {
  // The strings are moved into the function, which copies them into each request, so it can be
  // called again for every report.
  return [url = std::move(url), name = std::move(name), limit](const log::StatSummary& s) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    http::PostRequest req;
    req.url = url;
    req.content_type = "application/json; charset=utf-8";
    // The cast drops the fraction of a second: 1999 ms becomes 1.
    req.body = ReportJson(name, std::chrono::duration_cast<std::chrono::seconds>(now).count(),
                          static_cast<int64_t>(getpid()), s);
    req.timeout = limit;
    Result<http::PostAnswer> answer = http::Post(req);
    // Without an answer there is no status to look at, so this case returns first.
    if (!answer.ok()) {
      log::Errorf("write report failed: {}", answer.error().Text());
      return;
    }
    if (answer->status != 200) {
      log::Errorf("write report failed, code: {}, reason: {}", answer->status, answer->reason);
    }
  };
}

}  // namespace platform::pipeline
