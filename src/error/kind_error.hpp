#pragma once
// Typed failures of a closed set of kinds whose text is made when they are
// raised (EnumError is for kinds with one fixed text each). A module declares
//
//   enum class WriteFailure { Io, NoParent };
//   class WriteError : public vz::KindError<WriteFailure> {
//   public:
//       using Kind = WriteFailure;
//       static WriteError io(std::string detail);  // the factories build the texts
//   private:
//       using KindError::KindError;
//   };
//
// Wrapped into an Error report (Error::from) it stays reachable with
// Error::find<WriteError>().

#include <exception>
#include <string>
#include <utility>

namespace vz {

template <class Kind>
class KindError : public std::exception {
public:
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& display() const noexcept { return text_; }

protected:
    KindError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

private:
    Kind kind_;
    std::string text_;
};

}  // namespace vz
