// The mailbox a camera names is outside input that ends up in an SMTP envelope and a mail
// header: only one plain address (local@domain, ASCII, no spaces, quotes, brackets, commas or
// line breaks) is ever used.
#pragma once

#include <string_view>

bool IsPlainMailAddress(std::string_view address);
