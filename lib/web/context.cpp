/*
 * Runs a request through its chain of handlers while they build the reply in memory. The first
 * write freezes status and headers, after which changes to them are silently dropped, though the
 * body can still grow.
 */
#include "lib/web/context.h"

#include <algorithm>

namespace quorin::web {

// Every reply's headers are sorted with it: an inline loop over the short
// names costs a fraction of a strncasecmp call.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const unsigned char x = FoldAscii(a[i]), y = FoldAscii(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (EqualsNoCase(field, name)) return value;
  }
  return {};
}

Context::Context(Request req, std::span<const Handler> chain) : request(std::move(req)), chain_(chain) {}

// ownChain_ is declared before chain_, so it is filled first and the span views the moved-in
// handlers.
Context::Context(Request req, std::vector<Handler> chain)
    : request(std::move(req)), ownChain_(std::move(chain)), chain_(ownChain_) {}

// next_ advances before the call, so a nested Next() resumes after the caller: of three handlers,
// the first calling Next() runs the other two, and the outer loop then finds nothing left.
void Context::Next() {
  while (!aborted_ && next_ < chain_.size()) chain_[next_++](*this);
}

void Context::Abort() { aborted_ = true; }

void Context::Status(int code) {
  if (!response.written) response.status = code;
}

void Context::SetHeader(const std::string& name, std::string value) {
  if (!response.written) response.headers[name] = std::move(value);
}

void Context::WriteHeader() { response.written = true; }

void Context::Write(std::string_view data) {
  response.written = true;
  response.body.append(data);
}

void Context::AttachError(lib::ErrorPtr err) {
  if (err) errors_.push_back(std::move(err));
}

const std::string& Context::Param(const std::string& name) const {
  static const std::string none;
  auto it = request.params.find(name);
  return it == request.params.end() ? none : it->second;
}

}  // namespace quorin::web
