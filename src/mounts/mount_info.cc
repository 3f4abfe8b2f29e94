/*
 * Turns the text of /proc/self/mountinfo into MountEntry records. The text is cut into lines, each
 * line into blank-separated fields by views that consume it from the left, and the fields are
 * unescaped into owned strings only once the whole line has proved well formed, except the
 * optional ones, which are stored as they are met. Splitting comes before unescaping because an
 * escaped blank or comma must not act as a separator. Lines that fail are traced and counted, and
 * do not stop the rest.
 */
#include "mounts/mount_info.h"

#include <algorithm>
#include <charconv>

#include "core/debug_log.h"

namespace {

// How much of a skipped line its trace shows.
constexpr size_t kShownBytes = 200;

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The next field of `rest` up to a blank, which is consumed.
std::string_view NextField(std::string_view& rest) {
  // Two blanks in a row give an empty field. Without a blank, the field is all that is left and
  // `rest` becomes empty.
  const size_t blank = rest.find(' ');
  std::string_view field = rest.substr(0, blank);
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  return field;
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
  if (text.empty()) return false;
  // from_chars stops at the first character it cannot use, so "12x" would pass as 12 if the end
  // were not compared; a value too large for `Number` fails through `error`.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool HasReadOnlyToken(std::string_view options) {
  while (true) {
    const size_t comma = options.find(',');
    // Whole tokens are compared, so "rw,errors=remount-ro" does not count as read-only.
    if (options.substr(0, comma) == "ro") return true;
    if (comma == std::string_view::npos) return false;
    options.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash with fewer than three octal digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      // Each digit gives three bits: "\054" is 0, 40 and 4, together 44, a comma.
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

bool ParseMountInfoLine(std::string_view line, MountEntry& entry) {
  std::string_view rest = line;
  const std::string_view id = NextField(rest);
  const std::string_view parent = NextField(rest);
  const std::string_view device = NextField(rest);
  const std::string_view root = NextField(rest);
  const std::string_view mountPoint = NextField(rest);
  const std::string_view options = NextField(rest);
  const size_t colon = device.find(':');
  if (!ParseNumber(id, entry.id) || !ParseNumber(parent, entry.parentId) ||
      colon == std::string_view::npos || !ParseNumber(device.substr(0, colon), entry.major) ||
      !ParseNumber(device.substr(colon + 1), entry.minor) || root.empty() || mountPoint.empty() ||
      options.empty()) {
    return false;
  }
  // Needed when the caller passes an entry used before, as the fields below are appended.
  entry.optionalFields.clear();
  while (true) {
    if (rest.empty()) return false;  // no separator
    const std::string_view field = NextField(rest);
    if (field == "-") break;
    entry.optionalFields.push_back(UnescapeMountField(field));
  }
  // The type and the source are each followed by a blank, though the source
  // (and the super options) may be empty.
  if (rest.find(' ') == std::string_view::npos) return false;
  const std::string_view fstype = NextField(rest);
  // An empty source shows as two blanks: after "- tmpfs  rw" has lost its type, " rw" is left,
  // which gives the source "" and the super options "rw".
  if (rest.find(' ') == std::string_view::npos) return false;
  const std::string_view source = NextField(rest);
  // Super options are the last field; nothing after them holds a blank.
  const std::string_view superOptions = rest;
  if (fstype.empty()) return false;
  entry.root = UnescapeMountField(root);
  entry.mountPoint = UnescapeMountField(mountPoint);
  entry.options = UnescapeMountField(options);
  entry.fstype = UnescapeMountField(fstype);
  entry.source = UnescapeMountField(source);
  entry.superOptions = UnescapeMountField(superOptions);
  entry.readOnly = HasReadOnlyToken(options) || HasReadOnlyToken(superOptions);
  entry.line = std::string(line);
  return true;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text, size_t* skipped) {
  std::vector<MountEntry> entries;
  size_t number = 0;
  size_t bad = 0;
  while (!text.empty()) {
    // A last line without a newline is still parsed, and a final newline adds no empty line.
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    ++number;
    MountEntry entry;
    if (ParseMountInfoLine(line, entry)) {
      entries.push_back(std::move(entry));
      continue;
    }
    ++bad;
    DebugLog("[ParseMountInfo] line %zu skipped, not a mountinfo line: \"%.*s\"", number,
             static_cast<int>(std::min(line.size(), kShownBytes)), line.data());
  }
  if (bad != 0) DebugLog("[ParseMountInfo] %zu of %zu lines skipped", bad, number);
  if (skipped != nullptr) *skipped = bad;
  return entries;
}
