// Fuzz target of the imported-profile decoder. The input as a file's
// content: it never opens (no tag verifies) and leaves the record as it
// was. The input as the plaintext of a file sealed under the key: it opens
// exactly when the decoder takes its first JSON value, into the same record;
// any changed byte of the sealed file makes it fail untouched; and what
// opens is saved and opened again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/bind.h"
#include "service/handlers/imported.h"

namespace {

using namespace quorin;
using handlers::profileData;

const std::string kKey(32, 'k');

void fail(const char* invariant) {
  std::fprintf(stderr, "imported profile invariant broken: %s\n", invariant);
  std::abort();
}

profileData untouched() {
  profileData d;
  d.Id = "keep";
  d.Password = "secret";
  d.TokenTtl = 7;
  return d;
}

std::string sealed(std::string_view plaintext) {
  auto [data, err] = handlers::encrypt(plaintext, kKey);
  if (err) fail("a plaintext can be sealed");
  return data;
}

void checkNeverOpens(std::string_view data) {
  profileData d = untouched();
  if (!handlers::openImportedProfile(data, kKey, d) || d != untouched()) fail("an unsealed file leaves the record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkNeverOpens(input);

  std::string file = sealed(input);
  profileData opened = untouched();
  const bool opens = !handlers::openImportedProfile(file, kKey, opened);
  profileData direct = untouched();
  auto [doc, readErr] = json::ParseFirst(input);
  const bool decodes = !readErr && !handlers::bindProfileData(doc, direct);
  if (opens != decodes || (opens && opened != direct)) fail("a sealed plaintext opens as the decoder reads it");

  file[size % file.size()] ^= 1;
  checkNeverOpens(file);

  if (!opens) return 0;
  profileData again = untouched();
  if (handlers::openImportedProfile(sealed(json::MarshalIndent(handlers::encodeProfileData(opened), '\t', 1)), kKey,
                                    again) ||
      again != opened) {
    fail("what opens is saved and opened again unchanged");
  }
  return 0;
}
