/*
 * Creates a directory with mkdtemp, which fills in the pattern's X's in place, and deletes it on
 * destruction unless path_ stayed empty.
 */
#include "support/temp_folder.h"

#include <stdlib.h>

#include <system_error>

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostavel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}
