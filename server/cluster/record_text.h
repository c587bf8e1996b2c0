// The values this relay keeps in NATS key-value buckets and sends in its messages: one
// "name value" a line, readable with the nats command line tool. Values are one line each;
// what could hold a line break is never put in one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Calls line for each line of text (split at '\n'; no empty last line after a final '\n').
void ForEachLine(std::string_view text, const std::function<void(std::string_view)>& line);

class RecordText {
  public:
    RecordText() = default;
    static RecordText Parse(std::string_view text);

    RecordText& Set(const std::string& name, std::string value);
    RecordText& Set(const std::string& name, int64_t value);
    std::string Text() const;
    std::string Get(const std::string& name) const;
    // Nothing when the field is missing or no whole number.
    std::optional<int64_t> Number(const std::string& name) const;
    bool Has(const std::string& name) const { return fields_.count(name) > 0; }

  private:
    std::map<std::string, std::string> fields_;
};
