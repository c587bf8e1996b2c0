/*
 * Converts between text of named lines and a map of string fields. Parse feeds each line to the
 * map; Text writes the map back in name order, so equal fields give equal text whatever order they
 * were set in. Numbers are stored as decimal text and checked only when read.
 */
#include "cluster/record_text.h"

#include <charconv>

void ForEachLine(std::string_view text, const std::function<void(std::string_view)>& line) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        line(text.substr(start, end - start));
        start = end + 1;
    }
}

RecordText RecordText::Parse(std::string_view text) {
    RecordText record;
    ForEachLine(text, [&](std::string_view line) {
        const size_t space = line.find(' ');
        // A line with no space, or with one in front, is skipped. "a b c" gives field "a" the
        // value "b c", and a repeated name keeps its last value.
        if (space != std::string_view::npos && space > 0) {
            record.fields_[std::string(line.substr(0, space))] =
                std::string(line.substr(space + 1));
        }
    });
    return record;
}

RecordText& RecordText::Set(const std::string& name, std::string value) {
    // A break left in the value would start another field when the text is parsed.
    for (char& c : value) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    fields_[name] = std::move(value);
    return *this;
}

RecordText& RecordText::Set(const std::string& name, int64_t value) {
    return Set(name, std::to_string(value));
}

std::string RecordText::Text() const {
    std::string text;
    for (const auto& [name, value] : fields_) {
        text.append(name).append(" ").append(value).append("\n");
    }
    return text;
}

std::string RecordText::Get(const std::string& name) const {
    const auto found = fields_.find(name);
    return found == fields_.end() ? std::string() : found->second;
}

std::optional<int64_t> RecordText::Number(const std::string& name) const {
    const auto found = fields_.find(name);
    if (found == fields_.end() || found->second.empty()) {
        return std::nullopt;
    }
    int64_t value = 0;
    const std::string& text = found->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that doesn't fit, so "12x" is caught by the end
    // check; a number too large for int64_t sets error.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}
