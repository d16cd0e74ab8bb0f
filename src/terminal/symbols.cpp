/*
 * Keeps the process-wide symbol set as an atomic pointer to one of two constant tables, so
 * references handed out stay valid after a switch.
 */
#include "terminal/symbols.hpp"

#include <atomic>

namespace vz::terminal {
namespace {

constexpr Symbols kUnicode{"?", "❯", "›", "✔", "✖"};
constexpr Symbols kAscii{"?", ">", ">", "?", "x"};

std::atomic<const Symbols*> in_force{&kUnicode};

}  // namespace

const Symbols& symbols() noexcept { return *in_force.load(); }

void use_ascii_symbols() noexcept { in_force.store(&kAscii); }

}  // namespace vz::terminal
