#include "alarm/status_line.h"

#include <utility>

SharedText statusLine;

std::string SharedText::Get() const {
    std::lock_guard guard(lock);
    return text;
}

void SharedText::Set(std::string newText) {
    std::lock_guard guard(lock);
    text = std::move(newText);
}
