#pragma once
// The host an address leads to. Two readings of the same text can disagree: GLib's URI parser
// takes "https://evil.example\@good.example/" to good.example, while browsers (and the opener
// programs that hand them the text unchanged) go to evil.example. What is shown and what is
// opened both follow the browsers' reading, and an address whose host the two readings do not
// agree on is not opened at all.

#include <optional>
#include <string>
#include <string_view>

namespace mirastel::launch {

// The host a browser goes to for an address of a scheme with a network host (http, https, ws,
// wss, ftp), read as browsers read addresses: tabs and line ends dropped, any run of slashes
// and backslashes after the scheme skipped, the authority ended by "/", "\", "?" or "#", the
// user part ended by its last "@". In lower case, never percent-decoded; a name in other
// scripts in its ASCII form; an IPv4 address in any of the browsers' number forms as four
// decimals; an IPv6 address in brackets, in its short form. None for other schemes and for an
// address a browser would not open. Any thread.
std::optional<std::string> browser_host(std::string_view url);

// Whether the address may be handed to an opener as far as its host goes: an address of a
// scheme with a network host only when GLib's parser finds the host a browser goes to (so a
// percent-encoded host never passes); any other address passes. Any thread.
bool host_is_unambiguous(std::string_view url);

}  // namespace mirastel::launch
