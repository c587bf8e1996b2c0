#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads the whole file at path into bytes. False when it cannot be opened or read, or holds
// more than limit bytes (bytes is then not to be used).
bool ReadFileAtMost(const std::string& path, size_t limit, std::vector<uint8_t>& bytes);
