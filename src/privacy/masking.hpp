#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Masking of credentials in text that is about to leave the machine in a prompt.
namespace tavik::privacy {

// Replaces API keys, tokens, private keys and passwords by "[redacted:<name>]" markers and appends to
// `redaction_names` the name of every row that replaced something, in table order, skipping names the list
// already holds. With `enabled` false the text comes back untouched. Text that is not valid UTF-8 has each
// bad byte replaced by U+FFFD first (the JSON writer of the request would do the same). Linear in the length
// of the text for every row; safe to call from many threads at once.
std::string redact_secrets(bool enabled, std::string text, std::vector<std::string>& redaction_names);

// Whether the value after a key word such as "password=" is taken as a secret: not when shorter than 8 bytes,
// when it holds any of ()$<>{} (code or a template), when it names where a secret lives ("process.env…",
// "os.environ…", "env.", "config.", "secrets.", "this."), or when it is a plain word of at most 15 ASCII
// letters.
bool looks_like_secret_value(std::string_view value);

// The names of the masking rows, in the order they run.
std::span<const std::string_view> redaction_pattern_names();

// Every expression the rows search with (a block row has two: its opening and its closing marker), as PCRE2
// source compiled with PCRE2_UTF | PCRE2_UCP; for measuring the masking against a plain scan.
std::vector<std::string_view> redaction_expressions();

}  // namespace tavik::privacy
