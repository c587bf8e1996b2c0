#pragma once

#include <optional>
#include <string>
#include <string_view>

// The configuration file and the relay wire hold GBK bytes, as the Windows program wrote
// them; the window shows UTF-8. These convert at that edge.

// Bytes that are no valid GBK become U+FFFD, so a damaged file still shows.
std::string GbkToUtf8(std::string_view gbk);

// Characters that GBK cannot hold become '?'; broken UTF-8 sequences too.
std::string Utf8ToGbk(std::string_view utf8);

// Empty when the text is no valid UTF-8 or holds a character that GBK cannot hold, so that
// a caller can refuse such input instead of storing question marks.
std::optional<std::string> Utf8ToGbkExact(std::string_view utf8);
