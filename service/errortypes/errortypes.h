// Error values of the service: a stack-carrying record, the error kinds that
// label it, and the Panic that unrecoverable failures raise.
#pragma once

#include <fmt/printf.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/error/error.h"

namespace quorin::errortypes {

class Error;
class StackError;
using Err = std::shared_ptr<const Error>;

// Anything that can fail: a stack-carrying error, one of its kinds, or a
// foreign error (system or library) that only has a text.
class Error : public lib::Error {
 public:
  // For stack-carrying errors Text() is the full text.
  // The stack-carrying record behind this error, null for foreign errors.
  virtual const StackError* Record() const { return nullptr; }
};

struct Frame {
  std::string name;
  std::string file;
  unsigned line = 0;
  std::uintptr_t pc = 0;
};

class StackError final : public Error {
 public:
  StackError(std::string message, Err cause, std::vector<void*> addresses);

  std::string Text() const override;
  const StackError* Record() const override { return this; }

  const std::string& GetMessage() const { return message_; }
  std::string GetStack() const;
  const Err& Unwrap() const { return cause_; }
  const std::vector<Frame>& Frames() const;

 private:
  std::string message_;
  Err cause_;
  std::vector<void*> addresses_;
  mutable std::once_flag resolved_;
  mutable std::vector<Frame> frames_;
};

// A kind holds exactly one record and answers everything with it; the tag
// makes each kind a distinct type.
template <class Tag>
class Kind final : public Error {
 public:
  explicit Kind(std::shared_ptr<const StackError> record) : record_(std::move(record)) {}
  std::string Text() const override { return record_->Text(); }
  const StackError* Record() const override { return record_.get(); }
  const std::string& GetMessage() const { return record_->GetMessage(); }
  std::string GetStack() const { return record_->GetStack(); }
  const Err& Unwrap() const { return record_->Unwrap(); }

 private:
  std::shared_ptr<const StackError> record_;
};

namespace detail {
// Return addresses of the caller of the function that calls this, at most 200.
[[gnu::noinline]] std::vector<void*> CaptureCallerStack();

template <class K>
[[nodiscard]] Err Place(std::shared_ptr<const StackError> record) {
  if constexpr (std::is_same_v<K, StackError>) {
    return record;
  } else {
    return std::make_shared<const K>(std::move(record));
  }
}
}  // namespace detail

// make / wrap / wrap with format; K is a kind, or StackError for a bare record.
template <class K>
[[gnu::noinline]] Err New(std::string message) {
  auto stack = detail::CaptureCallerStack();
  return detail::Place<K>(std::make_shared<const StackError>(std::move(message), nullptr, std::move(stack)));
}

template <class K>
[[gnu::noinline]] Err Wrap(Err cause, std::string message) {
  auto stack = detail::CaptureCallerStack();
  return detail::Place<K>(std::make_shared<const StackError>(std::move(message), std::move(cause), std::move(stack)));
}

template <class K, class... Args>
[[gnu::noinline]] Err Wrapf(Err cause, const char* format, const Args&... args) {
  auto stack = detail::CaptureCallerStack();
  return detail::Place<K>(
      std::make_shared<const StackError>(fmt::sprintf(format, args...), std::move(cause), std::move(stack)));
}

// A foreign error with a fixed text (a library's failure).
class TextError final : public Error {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

[[nodiscard]] Err Foreign(std::string text);
// The system error of an errno value, as the system describes it.
[[nodiscard]] Err Errno(int code);
[[nodiscard]] Err Errno();

// Message of a stack-carrying error, or the text of a foreign one.
std::string MessageOf(const Err& err);
// Cause of a stack-carrying error; null for foreign errors.
[[nodiscard]] Err CauseOf(const Err& err);

// What an unrecoverable failure raises; caught only by task guards.
class Panic final : public std::exception {
 public:
  explicit Panic(Err err) : err_(std::move(err)), text_(err_ ? err_->Text() : "") {}
  explicit Panic(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const Err& Value() const { return err_; }

 private:
  Err err_;
  std::string text_;
};

struct ExecErrorTag;
struct ParseErrorTag;
struct ReadErrorTag;
struct RequestErrorTag;
struct UnknownErrorTag;
struct WriteErrorTag;
using ExecError = Kind<ExecErrorTag>;
using ParseError = Kind<ParseErrorTag>;
using ReadError = Kind<ReadErrorTag>;
using RequestError = Kind<RequestErrorTag>;
using UnknownError = Kind<UnknownErrorTag>;
using WriteError = Kind<WriteErrorTag>;

}  // namespace quorin::errortypes

namespace quorin {
using errortypes::Err;
}
