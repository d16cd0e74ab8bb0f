#pragma once
// Where a position of a Nix expression's text lies, as Nix's own lexer reads
// it: in code, within a token, in a string or in a comment. A rewrite uses it
// to put a quoted hash only where a quoted string can stand.

#include <cstddef>
#include <string_view>
#include <vector>

namespace vz::command::fix_hashes {

enum class NixPlace {
    // Outside strings and comments, at the start of a token or between
    // tokens; the code of an interpolation "${…}" inside a string included.
    code,
    // Within an identifier, a path or a URI, after its first character.
    inside_token,
    // Within a string ("…" or ''…''), its closing quotes included.
    string,
    // Within a comment (# to the end of the line, or /* … */).
    comment,
};

// The place of each offset of `offsets` (ascending) in `text`.
std::vector<NixPlace> nix_places(std::string_view text, const std::vector<std::size_t>& offsets);

struct NixSpan {
    std::size_t start;
    std::size_t end;
};

// Whether each of `references` (ascending, not overlapping), a name or a
// dotted reference (lib.fakeHash) in `text`, is a use of the value it names,
// where a quoted string can take its place: it stands whole in code, and
// Nix does not read it as a name being given or tested: a function's
// argument or formal (`fakeHash:`, `{ fakeHash ? … }`, `… @ fakeHash`), an
// attribute or a `let` binding (`a.fakeHash = …`), a name of an `inherit`,
// an attribute path (after `.` or `?`), nor a value selected from
// (`fakeHash.x`, `lib.fakeHash or …`).
std::vector<bool> nix_uses(std::string_view text, const std::vector<NixSpan>& references);

}  // namespace vz::command::fix_hashes
