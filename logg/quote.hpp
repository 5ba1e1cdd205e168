#pragma once
// Quoting of values in both line forms.
#include <string>
#include <string_view>

namespace tavrin::logg {

// True when s is empty or holds a space, "=", a double quote, a control or
// other non-printable character, or bytes that are not valid UTF-8.
bool NeedsQuoting(std::string_view s);

// Appends s in double quotes, with backslash escapes for '"', '\\', control
// characters (\n, \t, ... or \xNN), invalid bytes (\xNN) and non-printable
// characters (\uNNNN, \UNNNNNNNN); everything else unchanged.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace tavrin::logg
