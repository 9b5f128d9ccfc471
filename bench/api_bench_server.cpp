// Serves the API's middleware and GET /status on a unix socket, for
// bench/api-vs-nginx.sh to measure beside nginx with one client.
//   api_bench_server SOCKET KEY
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <tuple>

#include "lib/web/web.h"
#include "service/auth/auth.h"
#include "service/handlers/handlers.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: api_bench_server SOCKET KEY\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  quorin::auth::Key = argv[2];
  quorin::web::Router router;
  quorin::handlers::Register(router);
  quorin::web::ServerOptions options;
  options.admit = quorin::handlers::Admit;
  quorin::web::Server server(router, options);
  ::unlink(argv[1]);
  if (auto err = server.Listen(argv[1])) {
    std::fprintf(stderr, "%s\n", err->Text().c_str());
    return 1;
  }
  std::ignore = server.Serve();
  return 0;
}
