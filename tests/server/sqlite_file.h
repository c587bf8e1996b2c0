// A SQLite file as another program sees it: the tests read relay.db behind the relay's back,
// and make files of other programs and of earlier relays.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The rows of a query (read only), each column as text; empty when it fails.
std::vector<std::vector<std::string>> QueryFile(const std::filesystem::path& path,
                                                const std::string& sql);
// Runs statements on the file, making it when it is missing; the error text, or empty.
std::string RunOnFile(const std::filesystem::path& path, const std::string& sql);
