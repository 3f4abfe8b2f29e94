'use strict';
// The mix of requests the teardown and soak children send: a good path, a
// missing path, a device lookup and a btrfs probe. Each kind knows the one
// outcome it must have, so a wrong answer is seen as well as a crash.
const zavolt = require(process.env.ZAVOLT_PACKAGE);

const MISSING = '/no/such/zavolt-reliability';

// targets: { device, label, btrfs } as the parent made them.
function mix(targets) {
  const kinds = [
    {
      options: { mountPoint: '/' },
      ok: (r) => r.value && typeof r.value.size === 'number' && r.value.status === '',
    },
    {
      options: { mountPoint: MISSING },
      ok: (r) => r.error && r.error.message.startsWith(`realpath failed for '${MISSING}': No such file or directory`),
    },
    {
      options: { mountPoint: '/tmp', device: targets.device },
      ok: (r) => r.value && r.value.label === targets.label && r.value.uuid !== null && r.value.status === '',
    },
    {
      options: { mountPoint: targets.btrfs, fstype: 'btrfs' },
      ok: (r) => r.value && typeof r.value.size === 'number',
    },
  ];
  const request = (i) => zavolt.getVolumeMetadata(kinds[i % kinds.length].options);
  // Resolves with null when the outcome is right, else with a description.
  const checked = (i) =>
    request(i)
      .then(
        (value) => ({ value }),
        (error) => ({ error }),
      )
      .then((r) =>
        kinds[i % kinds.length].ok(r)
          ? null
          : `${JSON.stringify(kinds[i % kinds.length].options)}: ${r.error ? r.error.message : JSON.stringify(r.value)}`,
      );
  return { request, checked, kinds: kinds.length };
}

module.exports = { mix, zavolt };
