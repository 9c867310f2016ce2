/*
 * Formats a request and a message as one line, naming the client by X-Forwarded-For or else by the
 * connection's address.
 */
#include "platform/pipeline/request_record.h"

namespace platform::pipeline {

std::string ClientAddress(const http::Request& req) {
  std::string forwarded = req.headers.Get("X-Forwarded-For");
  return forwarded.empty() ? req.remote_addr : forwarded;
}

std::string RequestRecord(const http::Request& req, std::string_view message) {
  std::string client = ClientAddress(req);
  std::string out;
  // The 6 counts "(", " - " and ") ".
  out.reserve(req.target.size() + client.size() + message.size() + 6);
  out += '(';
  out += req.target;
  out += " - ";
  out += client;
  out += ") ";
  out += message;
  return out;
}

}  // namespace platform::pipeline
