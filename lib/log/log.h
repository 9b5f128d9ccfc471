// Leveled structured logging: entries with a level, a message and named
// fields, a replaceable formatter, hooks fired on the caller's thread, and
// one process-wide logger that is never destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorin::log {

// Most severe first.
enum class Level { Panic, Fatal, Error, Warn, Info, Debug, Trace };

// A value shown by a type name and a content text, e.g. what a task failed with.
struct Any {
  std::string type;
  std::string content;
};
// The exception held by ptr: its type's name and its what().
Any AnyOf(std::exception_ptr ptr);

// Anything that can show itself as text through ->Text(): error handles.
template <class E>
concept ErrorLike = requires(const E& e) {
  {e ? 1 : 0};
  { e->Text() } -> std::convertible_to<std::string>;
};

using TextList = std::optional<std::vector<std::string>>;

// One field value: text, a list of text (absent or present), an error, or any value.
class Value {
 public:
  Value(std::string text) : v_(std::move(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(std::vector<std::string> list) : v_(TextList(std::move(list))) {}
  Value(TextList list) : v_(std::move(list)) {}
  Value(Any any) : v_(std::move(any)) {}
  // The error's text is taken only when the entry is formatted; a null error has empty text.
  template <ErrorLike E>
  Value(E error) : v_(ErrorText([error] { return error ? std::string(error->Text()) : std::string(); })) {}

  // What showing the value as text gives: the text itself, an error's text,
  // otherwise the literal.
  std::string Text() const;
  // The value as a field literal: quoted text, list{...}, type(...).
  std::string Literal() const;

 private:
  using ErrorText = std::function<std::string()>;
  std::variant<std::string, TextList, ErrorText, Any> v_;
};

// Keys in ascending byte order.
using Fields = std::map<std::string, Value>;

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
};

// Text in double quotes: backslash and quote escaped, control characters,
// invalid UTF-8 and characters that cannot be printed as escapes.
std::string Quote(std::string_view text);

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
};

// Fired on the logging thread before the output is written, with no lock of
// the logger held, so it may log itself.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual void Fire(const Entry& entry) = 0;
};

// Takes each formatted entry whole; failures stay inside it.
using Writer = std::function<void(std::string_view)>;
Writer StderrWriter();

class Logger {
 public:
  // Threshold Info, a plain formatter, standard error, no hooks.
  Logger();

  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  void AddHook(std::shared_ptr<Hook> hook);
  void SetOutput(Writer writer);
  void SetLevel(Level level);
  bool Enabled(Level level) const;

  void Log(Level level, std::string message, Fields fields = {});

 private:
  struct Registered {
    unsigned levels;  // one bit per Level
    std::shared_ptr<Hook> hook;
  };
  using Hooks = std::vector<Registered>;

  std::atomic<int> threshold_;
  // Guards the settings and serialises the output; never held while a hook runs.
  std::mutex mu_;
  std::shared_ptr<const Formatter> formatter_;
  std::shared_ptr<const Hooks> hooks_;
  Writer writer_;
};

// The process-wide logger.
Logger& Std();

inline void Log(Level level, std::string message, Fields fields = {}) {
  Std().Log(level, std::move(message), std::move(fields));
}
inline void Error(std::string message, Fields fields = {}) { Log(Level::Error, std::move(message), std::move(fields)); }
inline void Warn(std::string message, Fields fields = {}) { Log(Level::Warn, std::move(message), std::move(fields)); }
inline void Info(std::string message, Fields fields = {}) { Log(Level::Info, std::move(message), std::move(fields)); }
inline void Debug(std::string message, Fields fields = {}) { Log(Level::Debug, std::move(message), std::move(fields)); }

}  // namespace quorin::log
