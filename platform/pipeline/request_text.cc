/*
 * Turns a request into text for records: a line around a message, a line for a dropped request,
 * and a full dump. Both one-line forms take the client from ClientAddress, so they name it alike.
 */
#include "platform/pipeline/request_text.h"

namespace platform::pipeline {

std::string ClientAddress(const http::Request& req) {
  std::string forwarded = req.headers.Get("X-Forwarded-For");
  if (!forwarded.empty()) return forwarded;
  return req.remote_addr;
}

std::string RequestRecord(const http::Request& req, std::string_view message) {
  std::string client = ClientAddress(req);
  std::string out;
  out.reserve(req.target.size() + client.size() + message.size() + 6);
  out += '(';
  out += req.target;
  out += " - ";
  out += client;
  out += ") ";
  out += message;
  return out;
}

std::string DroppedRecord(const http::Request& req) {
  return "[http] dropped, " + req.target + " - " + ClientAddress(req) + " - " +
         req.headers.Get("User-Agent");
}

std::string DumpRequest(const http::Request& req, std::string_view body) {
  // The 6 is two spaces in the request line, its CRLF and the CRLF of the blank line.
  size_t size = req.method.size() + req.target.size() + req.proto.size() + 6 + body.size();
  // Each field adds 4 for ": " and CRLF, so "Host" with "a" takes 9 bytes.
  for (const auto& [name, value] : req.headers.fields()) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out.append(req.method).append(" ").append(req.target).append(" ").append(req.proto);
  out.append("\r\n");
  for (const auto& [name, value] : req.headers.fields()) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("\r\n");
  out.append(body);
  return out;
}

}  // namespace platform::pipeline
