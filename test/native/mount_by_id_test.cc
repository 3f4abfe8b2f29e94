/*
 * Checks that a binary statmount answer decodes into the same MountEntry that a line of
 * /proc/self/mountinfo would give. Answer builds such a reply in memory, Tmpfs fills one in, and
 * the field cases change one aspect of it before DecodeStatMount reads it. The last test asks the
 * running kernel instead and compares its two accounts, and is skipped where the calls are not
 * available.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "mounts/mount_by_id.h"
#include "mounts/unique_mount_ids.h"

namespace {

using statmount_abi::Header;

// A statmount answer: the header, then its strings, each at the offset the
// header names (offset 0 is the empty string, as the kernel writes it).
class Answer {
 public:
  Answer() {
    memset(&header_, 0, sizeof header_);
    // Claims that all the asked fields were given; a case clears a bit to play a kernel that left
    // one out.
    header_.mask = statmount_abi::kAsked;
    strings_.push_back('\0');
  }
  Header& header() { return header_; }
  // Returns the offset within the strings, not within the whole answer, which is what the header
  // fields hold. The first string added gets 1, because the empty string takes byte 0.
  uint32_t Add(const std::string& text) {
    const auto offset = static_cast<uint32_t>(strings_.size());
    strings_.insert(strings_.end(), text.begin(), text.end());
    strings_.push_back('\0');
    return offset;
  }
  std::vector<char> Bytes() {
    // The size is worked out here, so strings must be added before this call. The result is a
    // copy: later changes to the header do not reach it.
    header_.size = static_cast<uint32_t>(sizeof(Header) + strings_.size());
    std::vector<char> bytes(sizeof(Header) + strings_.size());
    memcpy(bytes.data(), &header_, sizeof header_);
    memcpy(bytes.data() + sizeof(Header), strings_.data(), strings_.size());
    return bytes;
  }

 private:
  Header header_;
  std::vector<char> strings_;
};

// A tmpfs at /mnt/x: the fields every case starts from.
Answer Tmpfs() {
  Answer answer;
  // Stays valid while strings are added, since Add grows the other member only.
  Header& h = answer.header();
  h.mntIdOld = 42;
  h.mntParentIdOld = 1;
  h.sbDevMajor = 0;
  h.sbDevMinor = 57;
  h.mntRoot = answer.Add("/");
  h.mntPoint = answer.Add("/mnt/x");
  h.fsType = answer.Add("tmpfs");
  h.sbSource = answer.Add("scratch");
  h.mntOpts = answer.Add("size=64k,mode=755");
  // Offset 0 is the empty string, so the type gets no suffix.
  h.fsSubtype = 0;
  // The relatime attribute has the value 0, so it shows when no other atime bit is set.
  h.mntAttr = 0x2 | 0x4;  // nosuid, nodev, relatime
  return answer;
}

TEST(MountById, DecodesEveryField) {
  Answer answer = Tmpfs();
  const std::vector<char> bytes = answer.Bytes();
  MountEntry entry;
  ASSERT_TRUE(DecodeStatMount(bytes.data(), bytes.size(), entry));
  EXPECT_EQ(entry.id, 42u);
  EXPECT_EQ(entry.parentId, 1u);
  EXPECT_EQ(entry.major, 0u);
  EXPECT_EQ(entry.minor, 57u);
  EXPECT_EQ(entry.root, "/");
  EXPECT_EQ(entry.mountPoint, "/mnt/x");
  EXPECT_EQ(entry.fstype, "tmpfs");
  EXPECT_EQ(entry.source, "scratch");
  EXPECT_EQ(entry.options, "rw,nosuid,nodev,relatime");
  // The leading rw comes from the superblock flags; the rest is the file system's own option text.
  EXPECT_EQ(entry.superOptions, "rw,size=64k,mode=755");
  EXPECT_TRUE(entry.optionalFields.empty());
  EXPECT_FALSE(entry.readOnly);
  // The entry was not read from the table, so there is no line to keep.
  EXPECT_TRUE(entry.line.empty());
}

struct FieldCase {
  const char* name;
  void (*change)(Answer&);
  bool decodes;
  void (*check)(const MountEntry&);
};

class MountByIdFields : public testing::TestWithParam<FieldCase> {};

// Starts from a fresh Tmpfs, so the cases do not affect one another.
TEST_P(MountByIdFields, AsMountinfoWouldShowThem) {
  Answer answer = Tmpfs();
  GetParam().change(answer);
  const std::vector<char> bytes = answer.Bytes();
  MountEntry entry;
  ASSERT_EQ(DecodeStatMount(bytes.data(), bytes.size(), entry), GetParam().decodes);
  // The check is null for a case that must not decode, so it may not be called then.
  if (GetParam().decodes) GetParam().check(entry);
}

const FieldCase kFieldCases[] = {
    {"ReadOnlyMount", [](Answer& a) { a.header().mntAttr |= 0x1; }, true,
     [](const MountEntry& e) {
       EXPECT_TRUE(e.readOnly);
       EXPECT_EQ(e.options, "ro,nosuid,nodev,relatime");
     }},
    {"ReadOnlySuperblock", [](Answer& a) { a.header().sbFlags = 0x1; }, true,
     [](const MountEntry& e) {
       // Either flag makes the entry read-only: in mntAttr it shows as ro in the mount's options,
       // in sbFlags as ro in the superblock's.
       EXPECT_TRUE(e.readOnly);
       EXPECT_EQ(e.superOptions, "ro,size=64k,mode=755");
     }},
    {"AtimeAndOtherFlags",
     [](Answer& a) { a.header().mntAttr = 0x8 | 0x10 | 0x80 | 0x200000 | 0x100000; }, true,
     [](const MountEntry& e) {
       // This case replaces the attributes instead of adding to them, so nosuid and nodev are
       // gone, and noatime takes the place of relatime.
       EXPECT_EQ(e.options, "rw,noexec,noatime,nodiratime,nosymfollow,idmapped");
     }},
    {"StrictAtimeShowsNothing", [](Answer& a) { a.header().mntAttr = 0x20; }, true,
     [](const MountEntry& e) { EXPECT_EQ(e.options, "rw"); }},
    {"SuperblockFlags", [](Answer& a) { a.header().sbFlags = 0x10 | 0x80 | 0x2000000; }, true,
     [](const MountEntry& e) {
       // Words made from the flags come before the file system's own options.
       EXPECT_EQ(e.superOptions, "rw,sync,dirsync,lazytime,size=64k,mode=755");
     }},
    {"Subtype", [](Answer& a) { a.header().fsSubtype = a.Add("sshfs"); }, true,
     [](const MountEntry& e) { EXPECT_EQ(e.fstype, "tmpfs.sshfs"); }},
    {"NoSourceIsNone", [](Answer& a) { a.header().sbSource = 0; }, true,
     [](const MountEntry& e) { EXPECT_EQ(e.source, "none"); }},
    {"BytesThatAreNotUtf8", [](Answer& a) { a.header().mntPoint = a.Add("/mnt/\xff x"); }, true,
     [](const MountEntry& e) { EXPECT_EQ(e.mountPoint, "/mnt/\xff x"); }},
    {"Propagation",
     [](Answer& a) {
       // Shared and slave at once: the peer group then gives shared:7 and the master gives
       // master:3.
       a.header().mntPropagation = (1 << 20) | (1 << 19);
       a.header().mntPeerGroup = 7;
       a.header().mntMaster = 3;
       a.header().propagateFrom = 2;
     },
     true,
     [](const MountEntry& e) {
       EXPECT_EQ(e.optionalFields,
                 (std::vector<std::string>{"shared:7", "master:3", "propagate_from:2"}));
     }},
    {"Unbindable", [](Answer& a) { a.header().mntPropagation = 1 << 17; }, true,
     [](const MountEntry& e) {
       EXPECT_EQ(e.optionalFields, std::vector<std::string>{"unbindable"});
     }},
    // An older kernel, which cannot say the source: the table answers.
    {"WithoutSource", [](Answer& a) { a.header().mask &= ~statmount_abi::kSbSource; }, false,
     nullptr},
    // A mount outside the caller's root.
    {"WithoutMountPoint", [](Answer& a) { a.header().mask &= ~statmount_abi::kMntPoint; }, true,
     [](const MountEntry& e) { EXPECT_EQ(e.mountPoint, ""); }},
    {"WithoutRoot", [](Answer& a) { a.header().mask &= ~statmount_abi::kMntRoot; }, false, nullptr},
    {"OffsetPastTheEnd", [](Answer& a) { a.header().mntPoint = 100000; }, false, nullptr},
    {"NoType", [](Answer& a) { a.header().fsType = 0; }, false, nullptr},
};

// The case names become test names as they are, so a new one may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MountByIdFields, testing::ValuesIn(kFieldCases),
                         [](const testing::TestParamInfo<FieldCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(MountById, RefusesAnAnswerShorterThanItsHeader) {
  Answer answer = Tmpfs();
  const std::vector<char> bytes = answer.Bytes();
  MountEntry entry;
  // One byte short of the header, so not even the fixed fields can be read whole.
  EXPECT_FALSE(DecodeStatMount(bytes.data(), sizeof(Header) - 1, entry));
}

TEST(MountById, AStringCutShortIsRefused) {
  Answer answer = Tmpfs();
  std::vector<char> bytes = answer.Bytes();
  bytes.pop_back();  // the last string loses its NUL
  MountEntry entry;
  // The header still states the old size, so the loss shows only against the length passed in. The
  // string hit is the options text, which Tmpfs adds last.
  EXPECT_FALSE(DecodeStatMount(bytes.data(), bytes.size(), entry));
}

// The kernel's two accounts of every mount of this namespace, statmount's
// and /proc/self/mountinfo's, say the same.
TEST(MountById, AgreesWithMountinfoOnThisMachine) {
  std::vector<uint64_t> ids;
  int err = 0;
  if (!ListMountIds(ids, err)) GTEST_SKIP() << "no listmount here: " << err;
  std::string text;
  // Read after the ids were listed, so mounts may have come or gone in between; a mount found in
  // one account alone is not compared.
  ASSERT_TRUE(ReadProcFile("/proc/self/mountinfo", text, err)) << err;
  const std::vector<MountEntry> lines = ParseMountInfo(text);
  size_t compared = 0;
  for (const uint64_t id : ids) {
    MountEntry kernel;
    if (!MountById(id, kernel, err)) {
      // Skips the whole test, unlike other errors, which pass over a single mount.
      if (err == ENOSYS) GTEST_SKIP() << "statmount cannot give every field here";
      continue;  // gone since it was listed
    }
    for (const MountEntry& line : lines) {
      // The table knows only the old ids, so these pair the two accounts.
      if (line.id != kernel.id) continue;
      EXPECT_EQ(kernel.mountPoint, line.mountPoint) << line.line;
      EXPECT_EQ(kernel.root, line.root) << line.line;
      EXPECT_EQ(kernel.fstype, line.fstype) << line.line;
      EXPECT_EQ(kernel.source, line.source) << line.line;
      EXPECT_EQ(kernel.major, line.major) << line.line;
      EXPECT_EQ(kernel.minor, line.minor) << line.line;
      EXPECT_EQ(kernel.parentId, line.parentId) << line.line;
      EXPECT_EQ(kernel.readOnly, line.readOnly) << line.line;
      EXPECT_EQ(kernel.options, line.options) << line.line;
      EXPECT_EQ(kernel.optionalFields, line.optionalFields) << line.line;
      ++compared;
    }
  }
  // Without this the test would pass when no mount was matched at all.
  EXPECT_GT(compared, 0u);
}

}  // namespace
