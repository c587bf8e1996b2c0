/*
 * Keeps one shared text behind a mutex, copying it out and moving it in.
 */
#include "alarm/status_line.h"

#include <utility>

SharedText statusLine;

std::string SharedText::Get() const {
    std::lock_guard guard(lock_);
    return text_;
}

void SharedText::Set(std::string newText) {
    std::lock_guard guard(lock_);
    text_ = std::move(newText);
}
