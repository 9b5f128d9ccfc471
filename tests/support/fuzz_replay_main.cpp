// The main of a fuzz target built without libFuzzer: runs the target once
// on each file named on the command line, so that its invariants are
// checked against the committed seed corpus with any compiler.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    std::ostringstream content;
    if (!(content << file.rdbuf())) {
      std::fprintf(stderr, "unreadable input %s\n", argv[i]);
      return 1;
    }
    const std::string input = content.str();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  std::printf("replayed %d inputs\n", argc - 1);
  return 0;
}
