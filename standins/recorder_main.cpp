// The recorders (killall, route, kextunload, sudo, launchctl): each call
// appends one line to the call log and changes nothing else. sudo fails so
// that a command chain behind it ("sudo a && sudo b") stops.
#include "standins/standins.h"

#ifndef QUORIN_RECORDER_NAME
#error "QUORIN_RECORDER_NAME names the tool this recorder stands in for"
#endif

using namespace quorin::standins;

int main(int argc, char** argv) {
  constexpr std::string_view name = QUORIN_RECORDER_NAME;
  const auto args = Arguments(argc, argv);
  return RunTool(name, [&] {
    RecordCall(name, args);
    return name == "sudo" ? 1 : 0;
  });
}
