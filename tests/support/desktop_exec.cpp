/*
 * Splits the Exec value of a desktop entry into arguments in two passes. The first undoes the
 * string escapes over the whole value, the second applies quotes, quoted backslashes and "%%" to
 * the result. A literal backslash within quotes therefore takes four in the value. A value without
 * arguments gives the same empty list as a refused one.
 */
#include "support/desktop_exec.h"

std::vector<std::string> SplitExec(const std::string& value) {
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            unescaped += value[i];
            continue;
        }
        // Steps to the escaped character; a value that ends in a lone backslash is refused.
        if (++i == value.size()) {
            return {};
        }
        switch (value[i]) {
            case 's':
                unescaped += ' ';
                break;
            case 'n':
                unescaped += '\n';
                break;
            case 't':
                unescaped += '\t';
                break;
            case 'r':
                unescaped += '\r';
                break;
            case '\\':
                unescaped += '\\';
                break;
            default:
                return {};  // the string escapes of a desktop entry know no others
        }
    }
    std::vector<std::string> arguments;
    std::string current;
    // Kept apart from current so that a quoted empty string still counts: a "" b gives three
    // arguments, while a run of spaces adds none.
    bool inArgument = false;
    bool quoted = false;
    for (size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                if (++i == unescaped.size()) {
                    return {};
                }
                const char next = unescaped[i];
                if (next != '"' && next != '`' && next != '$' && next != '\\') {
                    return {};
                }
                current += next;
            } else if (c == '%') {
                // Only "%%" passes, as one percent sign; field codes such as %U are refused.
                if (++i == unescaped.size() || unescaped[i] != '%') {
                    return {};
                }
                current += '%';
            } else {
                current += c;
            }
        } else if (c == ' ') {
            if (inArgument) {
                arguments.push_back(current);
                current.clear();
                inArgument = false;
            }
        } else if (c == '"') {
            // A quote may open in the middle of an argument: a"b c"d becomes the single argument
            // ab cd.
            quoted = true;
            inArgument = true;
        } else if (c == '%') {
            if (++i == unescaped.size() || unescaped[i] != '%') {
                return {};
            }
            current += '%';
            inArgument = true;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (quoted) {
        return {};
    }
    if (inArgument) {
        arguments.push_back(current);
    }
    return arguments;
}
