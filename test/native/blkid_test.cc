#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/debug_log.h"
#include "core/fs_exception.h"
#include "identity/blkid_cache.h"
#include "identity/blkid_library.h"
#include "identity/block_device_identity.h"

namespace {

// A stand-in libblkid whose cache call fails with a chosen errno.
int fakeErrno = 0;
int fakePuts = 0;
blkid_cache FakeHandle() { return reinterpret_cast<blkid_cache>(&fakePuts); }

int FailingGetCache(blkid_cache* cache, const char*) {
  *cache = nullptr;
  // Set even when fakeErrno is 0, so an errno left by an earlier call cannot reach the message.
  errno = fakeErrno;
  return -1;
}
int WorkingGetCache(blkid_cache* cache, const char*) {
  *cache = FakeHandle();
  return 0;
}
char* FakeTagValue(blkid_cache, const char* tag, const char* device) {
  // The device arrives as a C string, so "/dev/fake\0junk" would match here too.
  if (std::string(device) != "/dev/fake") return nullptr;
  // A heap copy, as libblkid's own function returns, so the caller may free it. A tag other than
  // UUID gives an empty string, not null.
  return strdup(std::string(tag) == "UUID" ? "1234-ABCD" : "");
}
void FakePutCache(blkid_cache cache) {
  if (cache == FakeHandle()) ++fakePuts;
}

BlkidLibrary Fake(int (*getCache)(blkid_cache*, const char*)) {
  BlkidLibrary library;
  library.get_cache = getCache;
  library.get_tag_value = FakeTagValue;
  library.put_cache = FakePutCache;
  return library;
}

// Reads through a library that must fail: both fields have to stay empty, and the status is
// returned for the caller to compare.
std::string Warning(const BlkidLibrary& library) {
  BlockDeviceIdentity metadata;
  ReadBlockDeviceIdentity("/dev/fake", metadata, library);
  EXPECT_TRUE(metadata.uuid.empty());
  EXPECT_TRUE(metadata.label.empty());
  return metadata.status;
}

TEST(BlkidLibrary, LoaderFailureNamesTheLibraryAndReason) {
  const BlkidLibrary missing = LoadBlkidLibrary("libzavolt-no-such-library.so.1");
  EXPECT_FALSE(missing.loaded());
  // rfind with position 0 matches at the start alone, so this is a prefix test; the loader's own
  // wording follows.
  EXPECT_EQ(missing.error.rfind("cannot load libzavolt-no-such-library.so.1: ", 0), 0u)
      << missing.error;
  EXPECT_NE(missing.error.find("No such file"), std::string::npos) << missing.error;

  // A real library without the symbols.
  const BlkidLibrary wrong = LoadBlkidLibrary("libm.so.6");
  EXPECT_FALSE(wrong.loaded());
  EXPECT_EQ(wrong.error.rfind("cannot resolve blkid_get_cache in libm.so.6: ", 0), 0u)
      << wrong.error;
  EXPECT_EQ(wrong.get_tag_value, nullptr);

  EXPECT_EQ(Warning(missing), "Blkid warning: " + missing.error);
  // Needs the real libblkid on the machine that runs the test.
  const SystemBlkidLease system;
  EXPECT_TRUE(system.library().loaded()) << system.library().error;
}

TEST(BlkidCache, GetCacheFailureBecomesWarning) {
  fakeErrno = EACCES;
  EXPECT_EQ(Warning(Fake(FailingGetCache)),
            std::string("Blkid warning: blkid_get_cache failed: ") + strerror(EACCES) + " (13)");
  // With no errno there is no reason to quote, so the wording differs from the EACCES case.
  fakeErrno = 0;
  EXPECT_EQ(Warning(Fake(FailingGetCache)),
            "Blkid warning: Failed to initialize blkid cache (no errno set)");
  fakeErrno = EPERM;
  // The constructor itself throws; ReadBlockDeviceIdentity turns the same failure into a status.
  EXPECT_THROW(BlkidCache cache(Fake(FailingGetCache)), Zavolt::FSException);
}

TEST(BlockDeviceIdentity, DeviceNameWithNulByteIsRefused) {
  // The fake answers for "/dev/fake", which is all a C string of these reads.
  const BlkidLibrary library = Fake(WorkingGetCache);
  // The explicit length keeps the bytes after the NUL: 9 for the path, 1 for the NUL and 4 for
  // "junk" make 14.
  for (const std::string& device : {std::string("/dev/fake\0junk", 14), std::string(1, '\0')}) {
    fakePuts = 0;
    BlockDeviceIdentity metadata;
    ReadBlockDeviceIdentity(device, metadata, library);
    EXPECT_EQ(metadata.status, std::string("Blkid warning: ") + kDeviceNulByteMessage);
    EXPECT_TRUE(metadata.uuid.empty()) << metadata.uuid;
    EXPECT_TRUE(metadata.label.empty());
    EXPECT_EQ(fakePuts, 0) << "no cache is obtained for a refused name";
  }
}

TEST(BlkidCache, HoldsAndReleasesOneHandleWithTrace) {
  const BlkidLibrary library = Fake(WorkingGetCache);
  fakePuts = 0;
  SetDebugLoggingEnabled(true);
  ::testing::internal::CaptureStderr();
  BlockDeviceIdentity metadata;
  ReadBlockDeviceIdentity("/dev/fake", metadata, library);
  const std::string log = ::testing::internal::GetCapturedStderr();
  SetDebugLoggingEnabled(false);

  // The release happens before ReadBlockDeviceIdentity returns, which is also why its trace is in
  // the captured log.
  EXPECT_EQ(fakePuts, 1);
  EXPECT_EQ(metadata.uuid, "1234-ABCD");
  EXPECT_EQ(metadata.label, "");
  EXPECT_EQ(metadata.status, "");
  const char* expected[] = {
      "  [BlkidCache] initializing cache\n",
      "  [BlkidCache] cache initialized successfully\n",
      "  [LinuxMetadataWorker] found UUID for /dev/fake: 1234-ABCD\n",
      "  [LinuxMetadataWorker] found label for /dev/fake: \n",
      "  [BlkidCache] releasing cache\n",
      "  [BlkidCache] cache released successfully\n",
  };
  size_t at = 0;
  for (const char* line : expected) {
    // Searching from the previous match makes the order count, while other output may stand
    // between the lines.
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\nin:\n" << log;
  }
}

}  // namespace
