/*
 * Scans udev's record line by line, collecting the encoded UUID and label while looking for a line
 * that names the given disk sequence number. The names may come before that line, so they are
 * judged after the scan and dropped if it was not found.
 */
#include "identity/udev_record.h"

#include <string>

namespace {

bool StartsWith(const std::string& text, size_t at, const std::string& prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

}  // namespace

UdevIdentity ParseUdevRecord(const std::string& text, uint64_t diskseq) {
  UdevIdentity identity;
  if (diskseq == 0) return identity;
  const std::string seq = std::to_string(diskseq);
  // One "K:value" per line: S: a link under /dev, E: a property.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::string link = "S:disk/by-diskseq/" + seq;
    // For 12, ".../12" and ".../12-part1" match but ".../123" does not, hence the whole-line
    // comparison and the "-part" suffix.
    if (line == link || line.rfind(link + "-part", 0) == 0 || line == "E:DISKSEQ=" + seq) {
      identity.current = true;
    } else if (StartsWith(line, 0, "E:ID_FS_UUID_ENC=")) {
      // 17 is the length of the prefix just matched; the label's is 18.
      identity.uuid = line.substr(17);
    } else if (StartsWith(line, 0, "E:ID_FS_LABEL_ENC=")) {
      identity.label = line.substr(18);
    }
  }
  if (!identity.current) return UdevIdentity();
  return identity;
}
