// md5: the digest of stdin as 32 lowercase hex digits and a line feed.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "standins/standins.h"

using namespace quorin::standins;

namespace {

// Feeds the chunks from ReadAll into one running digest, so where the input is split does not
// affect the result.
std::string digestOfStdin() {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw Failure("digest unavailable");
  ReadAll(STDIN_FILENO, "stdin", [&](std::string_view chunk) {
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
  });
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw Failure("digest failed");
  std::string hex;
  // Room for two hex digits and the terminating zero.
  char pair[3];
  // MD5 gives 16 bytes, hence 32 digits; %02x keeps the leading zero of a byte such as 0x0a.
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", md[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace

int main(int argc, char**) {
  return RunTool("md5", [argc] {
    if (argc > 1) throw Failure("only stdin is digested");
    std::printf("%s\n", digestOfStdin().c_str());
    // Output is buffered, so a failed write may show only at the flush, which then decides the
    // exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
  });
}
