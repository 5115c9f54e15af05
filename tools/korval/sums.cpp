/*
 * Turns a signature and a file name into a line of text and back, for lists of sums and for
 * sidecars of one entry. ParseSidecar hands only the BSD form to ParseSumLine and reads the other
 * forms itself, by stricter rules on layout and looser ones on escapes. No state is kept between
 * calls: what must carry over from one line of a list to the next is the SumForm, which the caller
 * owns and passes in again. The readers return through their reference parameters, which mean
 * something only when the result is true.
 */
#include "sums.h"

#include "files.h"

namespace cli {

namespace {

// Plain ranges keep this independent of the locale and defined for negative char values, which
// isxdigit is not.
bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A name as a marked line holds it: backslash, line feed and carriage return escaped.
[[maybe_unused]] std::string Escaped(const std::string &name) {
    // The backslash is doubled as well, so a name holding the two characters "\n" stays distinct
    // from one holding a line feed. Both callers are compiled out on Windows, hence the attribute.
    std::string escaped;
    for (char c : name) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

std::string SumLine(const std::string &signature, const std::string &name) {
#ifndef _WIN32
    // Windows skips this: the backslash separates folders there, and nearly every path would be
    // marked as escaped.
    if (name.find_first_of("\\\n\r") != std::string::npos)
        return "\\" + signature + "  " + Escaped(name) + "\n";
#endif
    return signature + "  " + name + "\n";
}

std::string SidecarContent(const std::string &signature, const std::string &name) {
    // Nothing is escaped here, and ParseSidecar takes backslashes literally when the line does not
    // start with one.
    return signature + "\t*" + name;
}

std::string SidecarPathFor(const std::string &path) {
    const std::string name = NameOf(path);
    // Searched in the name alone, so a dot in a folder does not count: "v1.2/tool" gives
    // "v1.2/tool.MD5".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return path + ".MD5";
    // For "out/a.tar.gz" the sizes are 12 and 8 and the last dot is at 5, so 12 - 8 + 5 + 1 = 10
    // characters stay: "out/a.tar." and then "MD5".
    return path.substr(0, path.size() - name.size() + dot + 1) + "MD5";
}

bool ParseSumLine(std::string line, size_t digits, const char *bsdTag, SumForm &form,
                  std::string &signature, std::string &name) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos)
        return false;
    const bool escaped = line[at] == '\\';
    if (escaped)
        ++at;
    std::string raw;
    const std::string tag = bsdTag;
    // The order of the tests matters: compare throws when its position lies past the end, and the
    // tag having matched proves that at + tag.size() does not.
    if (line.compare(at, tag.size(), tag) == 0 && (line.compare(at + tag.size(), 2, " (") == 0 ||
                                                   line.compare(at + tag.size(), 1, "(") == 0)) {
        // The BSD form: TAG (NAME) = DIGITS; the digits hold no ")", so the name runs to the last.
        const size_t open = line.find('(', at + tag.size());
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close <= open)
            return false;
        size_t equals = line.find_first_not_of(" \t", close + 1);
        if (equals == std::string::npos || line[equals] != '=')
            return false;
        const size_t start = line.find_first_not_of(" \t", equals + 1);
        if (start == std::string::npos)
            return false;
        // Takes the whole rest of the line, so trailing blanks or text fail the digit checks
        // below.
        signature = line.substr(start);
        raw = line.substr(open + 1, close - open - 1);
    } else {
        // DIGITS, a blank, then " " (text) or "*" (binary) before the name; or DIGITS, one blank
        // and a name that starts with neither (the reversed BSD form). One list keeps to one of
        // the two, so that a name with a leading blank is never read as the other form.
        size_t end = at;
        while (end < line.size() && IsHex(line[end]))
            ++end;
        // Past this point at least one character follows the blank, so line[start] below is in
        // range.
        if (end == at || end + 1 >= line.size() || (line[end] != ' ' && line[end] != '\t'))
            return false;
        signature = line.substr(at, end - at);
        size_t start = end + 1;
        // A single character left must be the name itself, as a marker would leave no name after
        // it: "DIGITS *" names the file "*".
        if (line.size() - start == 1 || (line[start] != ' ' && line[start] != '*')) {
            if (form == SumForm::Standard)
                return false;
            form = SumForm::Reversed;
        } else if (form != SumForm::Reversed) {
            // Skips the marker. In a list already Reversed neither branch runs, and the character
            // stays in the name: "DIGITS  x" then names " x".
            form = SumForm::Standard;
            ++start;
        }
        raw = line.substr(start);
    }
    if (signature.size() != digits)
        return false;
    // Needed for the BSD form, whose digits were not scanned with IsHex above.
    for (char c : signature)
        if (!IsHex(c))
            return false;
    // Only "TAG () = DIGITS" gets here with no name.
    if (raw.empty())
        return false;
    name.clear();
    if (!escaped) {
        name = raw;
        return true;
    }
    // An escaped name knows "\\\\", "\\n" and "\\r"; any other backslash makes the line
    // malformed.
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            name += raw[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash ending the name escapes
        // nothing and is refused.
        if (++i == raw.size())
            return false;
        const char c = raw[i];
        if (c == '\\')
            name += '\\';
        else if (c == 'n')
            name += '\n';
        else if (c == 'r')
            name += '\r';
        else
            return false;
    }
    return true;
}

std::string ShownName(const std::string &name) {
#ifndef _WIN32
    // Only a line feed would break the report's line; a backslash or CR alone is shown as it is.
    if (name.find('\n') != std::string::npos)
        return "\\" + Escaped(name);
#endif
    return name;
}

bool ParseSidecar(const std::string &content, std::string &signature, std::string &name,
                  std::string &error) {
    size_t end = content.find('\n');
    std::string line = content.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // Looks through whatever follows the first line. Blank lines pass, so a final line end is no
    // second entry. On the last line after is npos, the length becomes larger than the rest, and
    // substr stops at the end.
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
        // Only satisfies the signature of ParseSumLine: its branch for tagged lines does not use
        // the form.
        SumForm form = SumForm::Unknown;
        if (!ParseSumLine(line, 32, "MD5", form, signature, name)) {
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
    // digits is at most line.size(), so these compares cannot throw; a line that is too short
    // simply matches none of them.
    const bool ours = line.compare(digits, 2, "\t*") == 0;
    const bool text = line.compare(digits, 2, "  ") == 0;
    const bool binary = line.compare(digits, 2, " *") == 0;
    // Length 34 is 32 digits and a two-character separator with no name behind them.
    if (digits != 32 || !(ours || text || binary) || line.size() == 34) {
        error = "holds no signature line (32 hexadecimal digits, then the file's name)";
        return false;
    }
    signature = line.substr(0, 32);
    name.clear();
    const std::string raw = line.substr(34);
    for (size_t i = 0; i < raw.size(); ++i) {
        // More lenient than ParseSumLine: an unknown escape loses its backslash ("\x" gives "x"),
        // and a backslash at the very end is kept.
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
