// The root error interface shared by the generic facilities in lib/ and the
// service's error kinds.
#pragma once

#include <memory>
#include <string>

namespace quorin::lib {

class Error {
 public:
  virtual ~Error() = default;
  // The error's ordinary text.
  virtual std::string Text() const = 0;
};

using ErrorPtr = std::shared_ptr<const Error>;

}  // namespace quorin::lib
