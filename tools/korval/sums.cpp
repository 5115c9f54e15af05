#include "sums.h"

#include "files.h"

namespace cli {

namespace {

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::string SumLine(const std::string &signature, const std::string &name) {
#ifndef _WIN32
    if (name.find_first_of("\\\n") != std::string::npos) {
        std::string escaped;
        for (char c : name) {
            if (c == '\\')
                escaped += "\\\\";
            else if (c == '\n')
                escaped += "\\n";
            else
                escaped += c;
        }
        return "\\" + signature + "  " + escaped + "\n";
    }
#endif
    return signature + "  " + name + "\n";
}

std::string SidecarContent(const std::string &signature, const std::string &name) {
    return signature + "\t*" + name;
}

std::string SidecarPathFor(const std::string &path) {
    const std::string name = NameOf(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return path + ".MD5";
    return path.substr(0, path.size() - name.size() + dot + 1) + "MD5";
}

bool ParseSumLine(std::string line, size_t digits, const char *bsdTag, std::string &signature,
                  std::string &name) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped)
        line.erase(0, 1);
    // The BSD form: TAG (NAME) = DIGITS, the name running to the last ") = ".
    const std::string tag = std::string(bsdTag) + " (";
    std::string raw;
    if (line.compare(0, tag.size(), tag) == 0) {
        const size_t close = line.rfind(") = ");
        if (close == std::string::npos || close < tag.size() || line.size() - close - 4 != digits)
            return false;
        signature = line.substr(close + 4);
        raw = line.substr(tag.size(), close - tag.size());
    } else {
        size_t count = 0;
        while (count < line.size() && IsHex(line[count]))
            ++count;
        if (count != digits || line.size() <= digits + 2 ||
            !(line.compare(digits, 2, "  ") == 0 || line.compare(digits, 2, " *") == 0))
            return false;
        signature = line.substr(0, digits);
        raw = line.substr(digits + 2);
    }
    for (char c : signature)
        if (!IsHex(c))
            return false;
    if (raw.empty())
        return false;
    name.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (escaped && raw[i] == '\\' && i + 1 < raw.size()) {
            const char c = raw[++i];
            name += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            name += raw[i];
        }
    }
    return true;
}

std::string ShownName(const std::string &name) {
    const std::string line = SumLine("", name);
    // SumLine gives "[\\]  NAME\n" for an empty signature.
    const bool escaped = !line.empty() && line[0] == '\\';
    const std::string shown = line.substr(escaped ? 3 : 2, line.size() - (escaped ? 4 : 3));
    return escaped ? "\\" + shown : shown;
}

bool ParseSidecar(const std::string &content, std::string &signature, std::string &name,
                  std::string &error) {
    size_t end = content.find('\n');
    std::string line = content.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    for (size_t next = end; next != std::string::npos && next < content.size();) {
        const size_t after = content.find('\n', next + 1);
        const std::string more = content.substr(next + 1, after - next - 1);
        if (more.find_first_not_of(" \t\r") != std::string::npos) {
            error = "holds more than one entry; korval checks sidecars of one file (md5sum -c "
                    "checks lists)";
            return false;
        }
        next = after;
    }
    if (line.compare(0, 5, "MD5 (") == 0 || line.compare(0, 6, "\\MD5 (") == 0) {
        if (!ParseSumLine(line, 32, "MD5", signature, name)) {
            error = "holds no signature line (MD5 (NAME) = 32 hexadecimal digits)";
            return false;
        }
        return true;
    }
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped)
        line.erase(0, 1);
    size_t digits = 0;
    while (digits < line.size() && IsHex(line[digits]))
        ++digits;
    const bool ours = line.compare(digits, 2, "\t*") == 0;
    const bool text = line.compare(digits, 2, "  ") == 0;
    const bool binary = line.compare(digits, 2, " *") == 0;
    if (digits != 32 || !(ours || text || binary) || line.size() == 34) {
        error = "holds no signature line (32 hexadecimal digits, then the file's name)";
        return false;
    }
    signature = line.substr(0, 32);
    name.clear();
    const std::string raw = line.substr(34);
    for (size_t i = 0; i < raw.size(); ++i) {
        if (escaped && raw[i] == '\\' && i + 1 < raw.size()) {
            const char c = raw[++i];
            name += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            name += raw[i];
        }
    }
    return true;
}

} // namespace cli
