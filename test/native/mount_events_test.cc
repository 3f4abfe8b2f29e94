/*
 * Checks how DecodeMountEvents reads a buffer of fanotify mount events: which mounts were attached
 * or detached, how many events there were, and whether the queue overflowed. Event and Join build
 * the bytes by hand, including lengths that are wrong on purpose, so no fanotify descriptor is
 * needed. The cases share one test, which compares the decoded events in order.
 */
#include "mounts/mount_events.h"

#include <sys/fanotify.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "scenario_name.h"

namespace {

constexpr uint64_t kAttach = 0x01000000;    // FAN_MNT_ATTACH
constexpr uint64_t kDetach = 0x02000000;    // FAN_MNT_DETACH
constexpr uint64_t kOverflow = 0x00004000;  // FAN_Q_OVERFLOW
constexpr uint8_t kMountInfo = 7;           // FAN_EVENT_INFO_TYPE_MNT

struct Info {
  uint8_t type;
  uint16_t len;  // as the header says; the bytes written are 16 whatever it says
  uint64_t id;
};

// One event as the kernel queues it: the metadata, then info records of 16
// bytes each (header, 4 bytes of padding, the mount id).
std::vector<char> Event(uint64_t mask, std::vector<Info> infos, int32_t lenDelta = 0) {
  // The buffer has its true size whatever the lengths inside it say; lenDelta and Info.len change
  // only what is claimed.
  std::vector<char> bytes(sizeof(fanotify_event_metadata) + 16 * infos.size());
  fanotify_event_metadata meta{};
  meta.event_len = static_cast<uint32_t>(static_cast<int32_t>(bytes.size()) + lenDelta);
  meta.vers = FANOTIFY_METADATA_VERSION;
  meta.metadata_len = sizeof meta;
  meta.mask = mask;
  meta.fd = FAN_NOFD;
  memcpy(bytes.data(), &meta, sizeof meta);
  size_t at = sizeof meta;
  for (const Info& info : infos) {
    fanotify_event_info_header header{};
    header.info_type = info.type;
    header.len = info.len;
    memcpy(bytes.data() + at, &header, sizeof header);
    // The id starts 8 bytes into the record: 4 of header, then 4 of padding.
    memcpy(bytes.data() + at + 8, &info.id, sizeof info.id);
    at += 16;
  }
  return bytes;
}

// Puts events end to end, as one read returns several.
std::vector<char> Join(std::vector<std::vector<char>> events) {
  std::vector<char> all;
  for (const auto& event : events) all.insert(all.end(), event.begin(), event.end());
  return all;
}

struct Case {
  std::string name;
  std::vector<char> bytes;
  std::vector<MountEvent> events;
  // Events with whole metadata that fit in the buffer, also those that name no mount, so it can
  // exceed the number of decoded events.
  size_t count;
  bool overflow;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class DecodeMountEventsTest : public testing::TestWithParam<Case> {};

TEST_P(DecodeMountEventsTest, EventsInOrder) {
  const Case& c = GetParam();
  MountEvents decoded;
  DecodeMountEvents(c.bytes.data(), c.bytes.size(), decoded);
  // Must stop the test on a mismatch, since the loop below indexes both lists.
  ASSERT_EQ(decoded.events.size(), c.events.size());
  for (size_t i = 0; i < c.events.size(); ++i) {
    EXPECT_EQ(decoded.events[i].id, c.events[i].id) << i;
    EXPECT_EQ(decoded.events[i].attach, c.events[i].attach) << i;
  }
  EXPECT_EQ(decoded.count, c.count);
  EXPECT_EQ(decoded.overflow, c.overflow);
}

// The low 32 bits are just 0x123, so a decoder that cut the id to 32 bits would fail.
const uint64_t kId = 0x100000000000123ULL;  // unique ids start above 2^32

// With 24 bytes of metadata and one 16-byte record an event has 40 bytes. The one cut short claims
// 48, past the end of the buffer, and is not counted. A delta of -20 claims 4, less than the
// metadata, so the good event after it is not reached. A record that claims 40 has just 16 left in
// its event: it is dropped, and decoding goes on with the next event.
const Case kCases[] = {
    {"nothing", {}, {}, 0, false},
    {"a mount attached", Event(kAttach, {{kMountInfo, 16, kId}}), {{kId, true}}, 1, false},
    {"a mount detached", Event(kDetach, {{kMountInfo, 16, kId}}), {{kId, false}}, 1, false},
    {"a mount moved: detached and attached again, in that order",
     Join({Event(kDetach, {{kMountInfo, 16, kId}}), Event(kAttach, {{kMountInfo, 16, kId}})}),
     {{kId, false}, {kId, true}},
     2,
     false},
    {"the queue overflowed", Event(kOverflow, {}), {}, 1, true},
    {"an info record of another type first",
     Event(kAttach, {{1, 16, 99}, {kMountInfo, 16, kId}}),
     {{kId, true}},
     1,
     false},
    {"an event naming no mount", Event(kAttach, {{1, 16, 99}}), {}, 1, false},
    {"an event cut short by the read",
     Join(
         {Event(kAttach, {{kMountInfo, 16, kId}}), Event(kAttach, {{kMountInfo, 16, kId + 1}}, 8)}),
     {{kId, true}},
     1,
     false},
    {"an event shorter than its metadata ends the decoding",
     Join({Event(kAttach, {}, -20), Event(kAttach, {{kMountInfo, 16, kId}})}),
     {},
     0,
     false},
    {"an info record of length 0 ends the event's records",
     Event(kAttach, {{kMountInfo, 0, kId}}),
     {},
     1,
     false},
    {"an info record longer than its event is not read past the event",
     Join({Event(kAttach, {{kMountInfo, 40, kId}}), Event(kDetach, {{kMountInfo, 16, kId + 1}})}),
     {{kId + 1, false}},
     2,
     false},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, DecodeMountEventsTest, testing::ValuesIn(kCases),
                         ScenarioTestName());

}  // namespace
