/*
 * Checks that ParseUdevRecord takes a filesystem's uuid and label from a udev record only if the
 * record belongs to the disk sequence number passed in. Each case is a record, that number and the
 * identity expected; a record of another attach must give empty strings, so that old values are
 * not taken for the present device.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "identity/udev_record.h"

namespace {

// `current` needs a by-diskseq link or a DISKSEQ property equal to `diskseq` as a whole number:
// 1800 does not match 180, though 7-part2 matches 7. A sequence of 0 matches nothing, even a
// record that says 0. uuid and label come from the _ENC properties, still encoded.
struct Case {
  const char* name;
  const char* record;
  uint64_t diskseq;
  bool current;
  const char* uuid;
  const char* label;
};

// Records as systemd-udevd writes them: links (S:), properties (E:) and
// its bookkeeping lines.
const Case kCases[] = {
    {"LinkOfTheSequenceNow",
     "S:disk/by-diskseq/180\nS:disk/by-uuid/0f0e-0d0c\nE:ID_FS_UUID=0f0e-0d0c\n"
     "E:ID_FS_UUID_ENC=0f0e-0d0c\nE:ID_FS_LABEL=My "
     "Disk\nE:ID_FS_LABEL_ENC=My\\x20Disk\nG:systemd\n",
     180, true, "0f0e-0d0c", "My\\x20Disk"},
    {"PartitionLinkOfTheSequenceNow", "S:disk/by-diskseq/7-part2\nE:ID_FS_UUID_ENC=ab-cd\n", 7,
     true, "ab-cd", ""},
    {"PropertyOfTheSequenceNow", "E:DISKSEQ=42\nE:ID_FS_UUID_ENC=ab-cd\nE:ID_FS_LABEL_ENC=x", 42,
     true, "ab-cd", "x"},
    {"AnEarlierAttach", "S:disk/by-diskseq/179\nE:DISKSEQ=179\nE:ID_FS_UUID_ENC=old\n", 180, false,
     "", ""},
    {"ALongerNumberWithTheSameStart", "S:disk/by-diskseq/1800\nE:ID_FS_UUID_ENC=old\n", 180, false,
     "", ""},
    {"NoSequenceInTheRecord", "S:disk/by-uuid/old\nE:ID_FS_UUID_ENC=old\n", 180, false, "", ""},
    {"KernelWithoutSequences", "E:DISKSEQ=0\nE:ID_FS_UUID_ENC=old\n", 0, false, "", ""},
    {"CurrentWithoutFilesystem", "S:disk/by-diskseq/5\nE:ID_FS_UUID=\n", 5, true, "", ""},
    {"UnencodedValuesAreNotTaken", "E:DISKSEQ=5\nE:ID_FS_UUID=a b\nE:ID_FS_LABEL=a b\n", 5, true,
     "", ""},
    {"EmptyRecord", "", 5, false, "", ""},
};

class UdevRecord : public testing::TestWithParam<Case> {};

TEST_P(UdevRecord, SaysWhetherItIsOfTheDeviceNow) {
  const Case& c = GetParam();
  const UdevIdentity identity = ParseUdevRecord(c.record, c.diskseq);
  EXPECT_EQ(identity.current, c.current);
  EXPECT_EQ(identity.uuid, c.uuid);
  EXPECT_EQ(identity.label, c.label);
}

// The names go to GoogleTest unchanged, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, UdevRecord, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
