// Files and folders that hold pictures of someone's home: readable by the relay's user only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

// Creates the folder and any missing parents with mode 0700; 0 or the errno of the failure.
int CreatePrivateFolders(const std::filesystem::path& folder);
// Writes a new file with mode 0600 (never over an existing file or through a link); 0 or the
// errno of the failure, in which case nothing of the file is left.
int WritePrivateFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// The whole file, or nothing when it cannot be read or is larger than maxBytes.
bool ReadWholeFile(const std::filesystem::path& path, size_t maxBytes, std::vector<uint8_t>& bytes);
