#pragma once
// Typed failures of a closed set of kinds whose text is made when they are
// raised (EnumError is for kinds with one fixed text each). A module declares
//
//   enum class WriteFailure { Io, NoParent };
//   class WriteError : public vz::KindError<WriteError, WriteFailure> {
//   public:
//       static WriteError io(std::string detail);  // the factories build the texts
//   private:
//       using KindError::KindError;
//   };
//
// A WriteError is an Error: thrown as it is, it is caught by a handler of
// Error, and after any number of context() layers it stays reachable with
// Error::find<WriteError>().

#include "error/error.hpp"

#include <string>
#include <utility>

namespace vz {

template <class Self, class KindType>
class KindError : public TypedError<Self> {
public:
    using Kind = KindType;
    Kind kind() const noexcept { return kind_; }

protected:
    KindError(Kind kind, std::string text) : TypedError<Self>(std::move(text)), kind_(kind) {}

private:
    Kind kind_;
};

}  // namespace vz
