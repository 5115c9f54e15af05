// Lines of signatures as md5sum writes and reads them, and the sidecar files of one signature that
// the library writes ("<32 digits>\t*<name>", no line end).
#pragma once

#include <string>

namespace cli {

// "<signature>  <name>\n" as md5sum and sha256sum print it; a name holding a backslash, a line
// feed or a carriage return is escaped and the line starts with a backslash, as they do on Linux.
std::string SumLine(const std::string &signature, const std::string &name);

// The sidecar content the library writes: the digits, TAB, "*", the name, no line end.
std::string SidecarContent(const std::string &signature, const std::string &name);

// The sidecar file of a file: its path cut after the last "." of its name, then "MD5", as the
// library names it; a name without "." gets ".MD5" appended.
std::string SidecarPathFor(const std::string &path);

// Reads the one entry of a sidecar: the library's form, a line of md5sum's ("  " or " *"
// between digits and name, a line end, escapes) or the BSD form "MD5 (NAME) = DIGITS". False with
// a reason when the text holds no such entry, or more than one.
bool ParseSidecar(const std::string &content, std::string &signature, std::string &name,
                  std::string &error);

// One line of a list of sums as sha256sum -c (and md5sum -c) reads it: "DIGITS  NAME",
// "DIGITS *NAME" or "DIGITS NAME", escaped (\\, \n and \r in the name, a backslash
// before the line) or not, or the BSD form "TAG (NAME) = DIGITS"; blanks before it are skipped,
// digits of the given count, in either case. The line comes without its line feed (a CR before
// it is dropped). False when the line is in none of the forms.
// form is the list's: the first untagged line sets it (digits, blank, " " or "*", or the reversed
// "DIGITS NAME"), and a later line of the other form is malformed.
enum class SumForm { Unknown, Standard, Reversed };
bool ParseSumLine(std::string line, size_t digits, const char *bsdTag, SumForm &form,
                  std::string &signature, std::string &name);

// The name as sha256sum -c shows it in "NAME: OK": a name with a line feed is escaped and starts
// with a backslash (on Linux); any other is shown as it is.
std::string ShownName(const std::string &name);

} // namespace cli
