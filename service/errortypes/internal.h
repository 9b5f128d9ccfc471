// Package-private parts of the error facility: naming frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/errortypes/errortypes.h"

namespace quorin::errortypes {

// A frame of the program itself that the dynamic symbol table could not
// name, and the address of its call as the program file gives addresses.
struct UnnamedFrame {
  std::uintptr_t fileAddress;
  Frame* frame;
};
// Names the frames from the program file's static symbol table, which also
// holds the functions of internal linkage. It is mapped only while they are
// named: nothing of it stays resident. Frames it does not find keep their
// names; a stripped program names none.
void nameFromProgramSymbols(std::vector<UnnamedFrame> frames);

}  // namespace quorin::errortypes
