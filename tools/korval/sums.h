// Lines of signatures as md5sum writes and reads them, and the sidecar files of one signature that
// the library writes ("<32 digits>\t*<name>", no line end).
#pragma once

#include <string>

namespace cli {

// "<signature>  <name>\n" as md5sum prints it; a name holding a backslash or a line feed is
// escaped and the line starts with a backslash, as md5sum does on Linux.
std::string SumLine(const std::string &signature, const std::string &name);

// The sidecar content the library writes: the digits, TAB, "*", the name, no line end.
std::string SidecarContent(const std::string &signature, const std::string &name);

// The sidecar file of a file: its path cut after the last "." of its name, then "MD5", as the
// library names it; a name without "." gets ".MD5" appended.
std::string SidecarPathFor(const std::string &path);

// Reads the one entry of a sidecar: the library's form or a line of md5sum's ("  " or " *"
// between digits and name, a line end, escapes). False with a reason when the text holds no such
// entry, or more than one.
bool ParseSidecar(const std::string &content, std::string &signature, std::string &name,
                  std::string &error);

} // namespace cli
