#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One line of /proc/self/mountinfo, its text fields unescaped to the bytes
// the kernel holds (which need not be UTF-8).
struct MountEntry {
  uint64_t id = 0;
  uint64_t parentId = 0;
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;
  std::string mountPoint;
  std::string options;
  std::vector<std::string> optionalFields;
  std::string fstype;
  std::string source;
  std::string superOptions;
  // The "ro" flag among the mount's own flags or the superblock's, tested on
  // the escaped tokens: "lowerdir=l\054ro" is one token, not a flag.
  bool readOnly = false;
  // The line as the kernel wrote it: two readings that have the same line
  // show the same facts of a mount.
  std::string line;
};

// "\040" -> " ": the kernel writes space, tab, newline and backslash of a
// path as a backslash and three octal digits; anything else stays as it is.
std::string UnescapeMountField(std::string_view field);

// One line, without its newline; false (and `entry` unspecified) for a line
// that is not a mountinfo line.
bool ParseMountInfoLine(std::string_view line, MountEntry& entry);

// Every well-formed line of `text`, in file order. A line that cannot be
// parsed is skipped, as libmount skips it, but not silently: it is traced
// with its number (from 1) and counted in `*skipped` when that is given.
std::vector<MountEntry> ParseMountInfo(std::string_view text, size_t* skipped = nullptr);
