/*
 * Makes foreign errors from texts and errno values, and renders a chain of causes as one text:
 * messages from the outermost inwards, then a single stack trace.
 */
#include <system_error>

#include "service/errortypes/errortypes.h"

namespace quorin::errortypes {

StackError::StackError(std::string message, Err cause, std::vector<void*> addresses)
    : message_(std::move(message)), cause_(std::move(cause)), addresses_(std::move(addresses)) {}

std::string StackError::Text() const {
  std::string out = message_;
  // A foreign cause has no stack and ends the walk: if A wraps B and B wraps a foreign C, the
  // trace is B's.
  const StackError* innermost = this;
  for (const Err* cause = &cause_; *cause;) {
    out += '\n';
    const StackError* record = (*cause)->Record();
    if (!record) {
      out += (*cause)->Text();
      break;
    }
    // Only the message: the record's own Text would add its causes and a trace a second time.
    out += record->GetMessage();
    innermost = record;
    cause = &record->Unwrap();
  }
  out += "\nORIGINAL STACK TRACE:\n";
  out += innermost->GetStack();
  return out;
}

Err Foreign(std::string text) { return std::make_shared<const TextError>(std::move(text)); }

Err Errno(int code) { return Foreign(std::generic_category().message(code)); }

Err Errno() { return Errno(errno); }

std::string MessageOf(const Err& err) {
  if (!err) return "";
  const StackError* record = err->Record();
  return record ? record->GetMessage() : err->Text();
}

Err CauseOf(const Err& err) {
  const StackError* record = err ? err->Record() : nullptr;
  return record ? record->Unwrap() : nullptr;
}

}  // namespace quorin::errortypes
