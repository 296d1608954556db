#pragma once

#include <string_view>

namespace tavik::shell {

// Whether an address may leave the program through the system's URL opener: an http or https address
// with a host, or a mailto or tel address with something after the colon. The scheme ignores ASCII case.
// Refused: every other scheme, and any address with a space, a control character or a backslash anywhere
// (a handler could read "http:\\host" or a leading space differently than this check does).
bool url_opens_externally(std::string_view url);

}  // namespace tavik::shell
