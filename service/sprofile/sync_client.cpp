/*
 * Sends a synchronisation GET through libcurl and follows redirects itself, one hop at a time.
 * sendSync builds two header lists, with and without credentials, and chooses between them by
 * comparing each hop's origin with that of the request. A single Transfer carries out the hops
 * under one deadline and turns each into an answer, a redirect target or an error. InitSync sets
 * up libcurl and the process-wide share, and belongs before the first request.
 */
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include "service/sprofile/sprofile.h"
#include "service/sprofile/sync_internal.h"

namespace quorin::sprofile {
namespace {

using errortypes::Foreign;
using Clock = std::chrono::steady_clock;

// Connections and resolved names shared by every request, so that
// concurrent synchronisations reuse what an earlier one opened. TLS sessions
// are not shared: OpenSSL copies a resumed session's certificate chain while
// another handle may free it. Process-wide and never destroyed.
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    if (!handle_) return;  // requests then work without sharing
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, unlock);
    // The lock callbacks get this pointer back, so the object must keep its address for as long as
    // the handle is used.
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS}) {
      curl_share_setopt(handle_, CURLSHOPT_SHARE, data);
    }
  }
  CURLSH* Handle() const { return handle_; }

 private:
  // One mutex per kind of data. The access mode is ignored, so readers exclude each other too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->locks_[data].unlock(); }

  CURLSH* handle_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

Share& share() {
  // Initialised once even if threads race for the first call. Leaving it allocated keeps the locks
  // valid for a transfer still running at process exit.
  static Share* s = new Share;
  return *s;
}

// Compared member by member, so originOf has to bring equivalent spellings to the same text first.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Returns an empty text when the part is missing. libcurl allocates the part, so it is copied and
// released with curl_free.
std::string urlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return "";
  std::string out = text;
  curl_free(text);
  return out;
}

std::pair<Origin, Err> originOf(const std::string& url) {
  UrlHandle parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return {{}, Foreign("out of memory")};
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0)) {
    return {{}, Foreign(curl_url_strerror(rc))};
  }
  Origin o{urlPart(parsed.get(), CURLUPART_SCHEME, 0), urlPart(parsed.get(), CURLUPART_HOST, 0),
           urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  // Host names ignore case. The unsigned char parameter matters because std::tolower is undefined
  // for negative values.
  std::transform(o.host.begin(), o.host.end(), o.host.begin(), [](unsigned char c) { return std::tolower(c); });
  return {std::move(o), nullptr};
}

// A URL that cannot be parsed matches nothing, so in doubt the credentials stay behind.
bool sameOrigin(const std::string& a, const std::string& b) {
  auto [first, errA] = originOf(a);
  auto [second, errB] = originOf(b);
  return !errA && !errB && first == second;
}

// A value with a line break or NUL would end the header early and smuggle
// in another one.
Err checkHeaders(const std::vector<SyncHeader>& headers) {
  for (const SyncHeader& h : headers) {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    // The error names the header but not its value, which may be the token.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Foreign("invalid header field value for \"" + h.name + "\"");
    }
  }
  return nullptr;
}

// Owns the list. libcurl does not copy it, so it must outlive each transfer that uses it.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::vector<SyncHeader>& headers) {
    for (const SyncHeader& h : headers) {
      // The append copies the text, so the temporary may go. On failure it returns null and leaves
      // the old list intact, which is why list is replaced only after the test.
      curl_slist* next = curl_slist_append(list, (h.name + ": " + h.value).c_str());
      if (!next) return false;
      list = next;
    }
    return true;
  }
};

// Other 3xx answers, such as 304, count as final.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One easy handle per request, reused for its redirect hops.
class Transfer {
 public:
  Transfer() : easy_(curl_easy_init(), curl_easy_cleanup) {}
  Transfer(Transfer&&) = delete;  // libcurl holds its address

  Err Configure() {
    if (!easy_) return Foreign("out of memory");
    CURL* h = easy_.get();
    CURLcode rc = CURLE_OK;
    // The first failure sticks and skips the remaining options, so one check at the end is enough.
    // curl_easy_setopt is variadic: numbers must be passed as long, hence 1L and the casts.
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_.data());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);  // hops are followed here, see sendSync
    set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2) | long(CURL_SSLVERSION_MAX_TLSv1_3));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY, "");       // also ignores the proxy variables of the environment
    set(CURLOPT_PATH_AS_IS, 1L);  // the path sent is the path signed
    set(CURLOPT_CONNECTTIMEOUT_MS, long(std::chrono::milliseconds(kSyncHandshakeTimeout).count()));
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, this);
    if (share().Handle()) set(CURLOPT_SHARE, share().Handle());
    if (rc != CURLE_OK) return Foreign(curl_easy_strerror(rc));
    return nullptr;
  }

  // With err set there is no answer to use; with redirect set the body is left empty.
  struct Hop {
    SyncAnswer answer;
    std::optional<std::string> redirect;  // where a redirect points
    Err err;
  };

  Hop Get(const std::string& url, curl_slist* headers, Clock::duration left) {
    CURL* h = easy_.get();
    body_.clear();
    tooLarge_ = false;
    // Cleared so that failure() cannot report the text of an earlier hop.
    error_[0] = '\0';
    // Zero would mean no timeout to libcurl. With 0.4 ms left the cast gives 0, which is raised to
    // 1.
    long leftMs = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, leftMs);
    CURLcode rc = curl_easy_perform(h);

    Hop hop;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.answer.status);
    // Without a status line nothing was answered; after one, a failure
    // matters only while reading a body that is wanted.
    if (hop.answer.status == 0) {
      hop.err = failure(rc);
      return hop;
    }
    // As libcurl does not follow redirects here, it reports the target as an absolute URL, even
    // for a relative Location. A redirect status without a target falls through and is returned as
    // a final answer.
    char* location = nullptr;
    if (isRedirect(hop.answer.status) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location) {
      hop.redirect = location;
      return hop;
    }
    // rc is passed over here because onBody itself aborts the transfer of such a body.
    if (hop.answer.status != 200) return hop;
    hop.answer.body = std::move(body_);
    // Tested before rc, which would only say that writing failed.
    if (tooLarge_) {
      hop.answer.bodyErr = Foreign("body larger than " + std::to_string(kSyncMaxBody) + " bytes");
    } else if (rc != CURLE_OK) {
      hop.answer.bodyErr = failure(rc);
    }
    return hop;
  }

 private:
  // The body of any answer but 200 is not read.
  static size_t onBody(char* data, size_t, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    long status = 0;
    curl_easy_getinfo(t->easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return CURL_WRITEFUNC_ERROR;
    // body_ never exceeds the limit, so the subtraction cannot wrap. With 4194300 of 4194304 bytes
    // stored, 4 more are taken and 5 are refused.
    if (n > kSyncMaxBody - t->body_.size()) {
      t->tooLarge_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->body_.append(data, n);
    return n;
  }

  // Prefers the detailed text in the error buffer and falls back to the general one for the code.
  Err failure(CURLcode rc) const { return Foreign(error_[0] ? error_.data() : curl_easy_strerror(rc)); }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_;
  std::array<char, CURL_ERROR_SIZE> error_{};
  std::string body_;
  bool tooLarge_ = false;
};

}  // namespace

Err InitSync() {
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT)) {
    return errortypes::Wrap<errortypes::UnknownError>(Foreign(curl_easy_strerror(rc)),
                                                      "sprofile: Failed to initialise the HTTPS client");
  }
  // Created after curl_global_init has succeeded, since building the share already calls libcurl.
  share();
  return nullptr;
}

std::pair<SyncRequest, Err> SyncRequest::New(const std::string& url) {
  SyncRequest req;
  // Only the parse result matters; the origin is dropped and computed again for each hop. On error
  // the returned request has an empty URL.
  if (auto [origin, err] = originOf(url); err) return {std::move(req), err};
  req.url_ = url;
  return {std::move(req), nullptr};
}

std::pair<SyncAnswer, Err> sendSync(const SyncRequest& req) {
  // Taken once, so redirects use up the same time budget instead of renewing it.
  const Clock::time_point deadline = Clock::now() + kSyncTimeout;
  if (Err err = checkHeaders(req.Headers)) return {{}, err};
  if (Err err = checkHeaders(req.Credentials)) return {{}, err};
  // Declared before transfer and so destroyed after it, which keeps the lists valid while the
  // handle exists.
  HeaderList toOrigin, elsewhere;
  if (!toOrigin.Add(req.Headers) || !toOrigin.Add(req.Credentials) || !elsewhere.Add(req.Headers)) {
    return {{}, Foreign("out of memory")};
  }
  Transfer transfer;
  if (Err err = transfer.Configure()) return {{}, err};

  std::string url = req.Url();
  for (int redirects = 0;; ++redirects) {
    Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return {{}, Foreign("timeout after following redirects")};
    // Compares with the request's own URL, not the previous hop: a chain that leaves the origin
    // and comes back gets the credentials again.
    curl_slist* headers = sameOrigin(url, req.Url()) ? toOrigin.list : elsewhere.list;
    Transfer::Hop hop = transfer.Get(url, headers, left);
    if (hop.err) return {{}, hop.err};
    if (!hop.redirect) return {std::move(hop.answer), nullptr};
    // Ten redirects are followed, which makes up to eleven requests; a redirect in the eleventh
    // answer ends here.
    if (redirects == kSyncMaxRedirects) {
      return {{}, Foreign("stopped after " + std::to_string(kSyncMaxRedirects) + " redirects")};
    }
    // An http target fails at the next hop: only https is allowed.
    url = std::move(*hop.redirect);
  }
}

}  // namespace quorin::sprofile
