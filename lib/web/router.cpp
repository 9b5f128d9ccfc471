#include <algorithm>

#include <boost/url/decode_view.hpp>
#include <boost/url/grammar/error.hpp>

#include "lib/web/web.h"

namespace quorin::web {
namespace {

std::string_view withoutLeadingSlash(std::string_view path) { return path.starts_with('/') ? path.substr(1) : path; }

// The views point into path, which must outlive them. Empty segments are kept, so "/" gives one
// empty segment and "/profile/" gives "profile" and an empty one; that is what makes a trailing
// slash count.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = path.starts_with('/') ? 1 : 0;
  for (;;) {
    const auto end = path.find('/', start);
    segments.push_back(path.substr(start, end - start));
    if (end == std::string_view::npos) return segments;
    start = end + 1;
  }
}

std::optional<std::string> percentDecoded(std::string_view raw) {
  auto view = boost::urls::make_pct_string_view(raw);
  if (view.has_error()) return std::nullopt;
  return std::string(view->decode());
}

Response redirectTo(std::string_view method, std::string_view location) {
  Response r;
  r.status = method == "GET" ? 301 : 307;
  r.headers["Location"] = std::string(location);
  return r;
}

void notFound(Context& c) {
  c.Status(404);
  c.SetHeader("Content-Type", "text/plain");
  c.Write("404 page not found");
}

}  // namespace

Router::Router() : notFound_{notFound} {}

void Router::Use(Handler middleware) {
  // Before the handler of each chain made so far.
  for (Route& route : routes_) route.chain.insert(route.chain.end() - 1, middleware);
  notFound_.insert(notFound_.end() - 1, middleware);
  middleware_.push_back(std::move(middleware));
}

void Router::Handle(const std::string& method, const std::string& pattern, Handler handler, Kind kind) {
  std::vector<std::string> segments;
  for (std::string_view s : splitSegments(pattern)) segments.emplace_back(s);
  std::optional<std::string> literal;
  if (std::ranges::none_of(segments, [](const std::string& s) { return s.starts_with(':'); })) {
    literal = withoutLeadingSlash(pattern);
    segments.clear();
  }
  std::vector<Handler> chain = middleware_;
  chain.push_back(std::move(handler));
  routes_.push_back(Route{method, std::move(segments), std::move(literal), std::move(chain), kind});
}

const Router::Route* Router::find(std::string_view method, std::string_view rawPath,
                                  std::map<std::string, std::string>* params) const {
  const std::string_view bare = withoutLeadingSlash(rawPath);
  std::optional<std::vector<std::string_view>> split;
  for (const Route& route : routes_) {
    // The path first: most differ from it in length, which costs nothing.
    if (route.literal) {
      if (*route.literal != bare || route.method != method) continue;
      if (params) params->clear();
      return &route;
    }
    if (route.method != method) continue;
    if (!split) split = splitSegments(rawPath);
    const std::vector<std::string_view>& given = *split;
    if (route.segments.size() != given.size()) continue;
    std::map<std::string, std::string> found;
    bool matches = true;
    for (std::size_t i = 0; i < given.size() && matches; ++i) {
      const std::string& want = route.segments[i];
      if (!want.starts_with(':')) {
        matches = want == given[i];
        continue;
      }
      std::optional<std::string> value = given[i].empty() ? std::nullopt : percentDecoded(given[i]);
      matches = value.has_value();
      if (matches) found[want.substr(1)] = std::move(*value);
    }
    if (!matches) continue;
    if (params) *params = std::move(found);
    return &route;
  }
  return nullptr;
}

Router::Resolved Router::Resolve(std::string_view method, std::string_view rawPath) const {
  Resolved out;
  if (const Route* route = find(method, rawPath, &out.params)) {
    out.chain = route->chain;
    out.kind = route->kind;
    return out;
  }
  std::string other(rawPath);
  if (other.size() > 1 && other.ends_with('/')) {
    other.pop_back();
  } else {
    other.push_back('/');
  }
  if (find(method, other, nullptr)) {
    out.redirect = redirectTo(method, other);
    return out;
  }
  out.chain = notFound_;
  return out;
}

}  // namespace quorin::web
