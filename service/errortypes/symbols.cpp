/*
 * Names stack frames by looking their addresses up in the symbol table of the running executable.
 * The frames are sorted by address once, then each function symbol finds the ones it covers by
 * binary search, so the table is read straight through without an index of its own. Names are
 * written through the pointers the frames carry, so the caller's frames must not move during the
 * call. Whatever cannot be read or does not fit in the file counts as an empty table and leaves
 * names as they were.
 */
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/core/demangle.hpp>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "service/errortypes/internal.h"

namespace quorin::errortypes {
namespace {

// A whole file mapped read-only for the life of the object.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      // The mapping stays valid after the descriptor is closed below. On failure bytes_ stays
      // empty, which readers take as no file.
      void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) bytes_ = {static_cast<const char*>(data), static_cast<std::size_t>(st.st_size)};
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (!bytes_.empty()) ::munmap(const_cast<char*>(bytes_.data()), bytes_.size());
  }
  // A copy would unmap the same bytes twice.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view Bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
};

// The entries of a table of the file; none when it does not lie whole in it.
template <class T>
std::span<const T> tableAt(std::string_view file, std::uint64_t offset, std::uint64_t size) {
  // Subtracting keeps the check from overflowing: offset + size could wrap round to a small number
  // and pass. Entries are read in place, hence the alignment.
  if (offset > file.size() || size > file.size() - offset || offset % alignof(T) != 0) return {};
  return {reinterpret_cast<const T*>(file.data() + offset), static_cast<std::size_t>(size / sizeof(T))};
}

void nameFrom(const Elf64_Sym& symbol, std::string_view names, std::span<UnnamedFrame> frames) {
  if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0) return;
  // The name must end within the table, since demangling reads up to the null byte.
  if (symbol.st_name >= names.size() || names.find('\0', symbol.st_name) == std::string_view::npos) return;
  auto at = std::lower_bound(frames.begin(), frames.end(), symbol.st_value,
                             [](const UnnamedFrame& f, std::uint64_t start) { return f.fileAddress < start; });
  // No frame here lies below the symbol, so the subtraction cannot wrap. A symbol at 0x20 of size
  // 0x10 names frames at 0x25 and 0x2f and stops at 0x30. Where symbols overlap, the last one read
  // wins.
  for (; at != frames.end() && at->fileAddress - symbol.st_value < symbol.st_size; ++at) {
    at->frame->name = boost::core::demangle(names.data() + symbol.st_name);
  }
}

}  // namespace

void nameFromProgramSymbols(std::vector<UnnamedFrame> frames) {
  if (frames.empty()) return;
  std::sort(frames.begin(), frames.end(),
            [](const UnnamedFrame& a, const UnnamedFrame& b) { return a.fileAddress < b.fileAddress; });
  // The running program's own file, even when its path has been replaced.
  MappedFile program("/proc/self/exe");
  const std::string_view file = program.Bytes();
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS64) {
    return;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  const auto sections =
      tableAt<Elf64_Shdr>(file, header.e_shoff, std::uint64_t(header.e_shnum) * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& table : sections) {
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= sections.size()) continue;
    // A symbol table's sh_link is the index of the section that holds its names.
    const Elf64_Shdr& strings = sections[table.sh_link];
    const auto names = tableAt<char>(file, strings.sh_offset, strings.sh_size);
    for (const Elf64_Sym& symbol : tableAt<Elf64_Sym>(file, table.sh_offset, table.sh_size)) {
      nameFrom(symbol, {names.data(), names.size()}, frames);
    }
  }
}

}  // namespace quorin::errortypes
