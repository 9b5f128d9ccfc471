// The request context of the web facility: what a handler sees of one
// request and builds of its reply. Free of Beast so that handlers and the
// packages that answer requests compile quickly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.h"

namespace quorin::web {

struct CaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
// Header names compare folded so: ASCII letters only, as in the C locale.
inline unsigned char FoldAscii(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}
// Inline: every request looks up a few names among its fields, most of
// them of another length.
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}
using Headers = std::map<std::string, std::string, CaseLess>;
// Every field as received, in order: a repeated header keeps each value.
// A request has a handful, so a scan beats a tree.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;
  std::string query;
  HeaderFields headers;
  std::string body;
  std::map<std::string, std::string> params;
  // The first value, for as long as the request lives; empty when the
  // header is absent.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // The status line and headers are fixed once written.
  bool written = false;
};

class Context;
using Handler = std::function<void(Context&)>;

class Context {
 public:
  Context() = default;
  // The chain outlives the context: it is the router's own.
  Context(Request request, std::span<const Handler> chain);
  // A chain of its own, as a test makes.
  Context(Request request, std::vector<Handler> chain);
  // It may look at its own chain.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request request;
  Response response;

  // Runs the rest of the chain; a middleware calls it to hand control on.
  void Next();
  // No handler after the current one runs.
  void Abort();
  bool IsAborted() const { return aborted_; }

  void Status(int code);
  void SetHeader(const std::string& name, std::string value);
  // Fixes status and headers (the status line is sent) before a body.
  void WriteHeader();
  void Write(std::string_view data);

  void AttachError(lib::ErrorPtr err);
  const std::vector<lib::ErrorPtr>& Errors() const { return errors_; }

  const std::string& Param(const std::string& name) const;

  // The server's handle on the request's connection, through which a
  // WebSocket upgrade takes it over; once taken over, no reply is written.
  std::shared_ptr<void> connection;
  bool takenOver = false;

 private:
  std::vector<Handler> ownChain_;
  std::span<const Handler> chain_;
  std::size_t next_ = 0;
  bool aborted_ = false;
  std::vector<lib::ErrorPtr> errors_;
};

}  // namespace quorin::web
