'use strict';
// The volumes as Prometheus metrics: node_exporter's filesystem collector's
// series (its names, help texts, types and labels, so that dashboards and
// alert rules made for it work unchanged), then zavolt's own for what it
// lacks. Pure: volumes in, metric families out, and the families as the
// text exposition format (0.0.4). Collecting the volumes is elsewhere.

const CONTENT_TYPE = 'text/plain; version=0.0.4; charset=utf-8';

// node_exporter's defaults (--collector.filesystem.mount-points-exclude and
// --collector.filesystem.fs-types-exclude, upstream's 1.5 to 1.8).
const DEFAULT_MOUNT_POINTS_EXCLUDE =
  /^\/(dev|proc|run\/credentials\/.+|sys|var\/lib\/docker\/.+|var\/lib\/containers\/storage\/.+)($|\/)/;
const DEFAULT_FS_TYPES_EXCLUDE = new RegExp('^(autofs|binfmt_misc|bpf|cgroup2?|configfs|debugfs|devpts|devtmpfs|' +
  'fusectl|hugetlbfs|iso9660|mqueue|nsfs|overlay|proc|procfs|pstore|rpc_pipefs|securityfs|selinuxfs|squashfs|' +
  'erofs|sysfs|tracefs)$');

// Whether node_exporter would report the mount ({ mountPoint, fstype }) with
// its defaults.
function reportedByDefault({ mountPoint, fstype }) {
  return !DEFAULT_MOUNT_POINTS_EXCLUDE.test(mountPoint) && !DEFAULT_FS_TYPES_EXCLUDE.test(fstype);
}

// Why a volume could not be measured, as its device_error label says it:
// "timeout" for a mount that did not answer in time (or whose earlier call
// still has not returned), else the error's code ("EACCES"). Stable, so a
// hung mount keeps one series from scrape to scrape.
function errorReason(error) {
  if (!error) return '';
  if (error.code === 'ETIMEDOUT') return 'timeout';
  return typeof error.code === 'string' ? error.code : 'error';
}

const FILESYSTEM_LABELS = ['device', 'device_error', 'fstype', 'mountpoint'];
const SHORT_LABELS = ['device', 'fstype', 'mountpoint'];

// The families in the order node_exporter writes them (by name), each with
// the value of a volume; a figure family has no sample for a volume that
// was not measured, whose last figures would pass for current ones.
const FAMILIES = [
  {
    name: 'node_filesystem_avail_bytes', help: 'Filesystem space available to non-root users in bytes.',
    labels: FILESYSTEM_LABELS, figure: true, value: (r) => r.available,
  },
  {
    name: 'node_filesystem_device_error',
    help: 'Whether an error occurred while getting statistics for the given device.',
    labels: FILESYSTEM_LABELS, value: (r) => (r.error ? 1 : 0),
  },
  {
    name: 'node_filesystem_files', help: 'Filesystem total file nodes.',
    labels: FILESYSTEM_LABELS, figure: true, value: (r) => r.inodes,
  },
  {
    name: 'node_filesystem_files_free', help: 'Filesystem total free file nodes.',
    labels: FILESYSTEM_LABELS, figure: true, value: (r) => r.inodesFree,
  },
  {
    name: 'node_filesystem_free_bytes', help: 'Filesystem free space in bytes.',
    labels: FILESYSTEM_LABELS, figure: true, value: (r) => r.size - r.used,
  },
  {
    name: 'node_filesystem_mount_info', help: 'Filesystem mount information.',
    labels: ['device', 'major', 'minor', 'mountpoint'], value: () => 1,
    labelValues: ({ mount }) => ({ major: String(mount.major), minor: String(mount.minor) }),
  },
  {
    name: 'node_filesystem_readonly', help: 'Filesystem read-only status.',
    labels: FILESYSTEM_LABELS, value: (r) => (r.isReadOnly ? 1 : 0),
  },
  {
    name: 'node_filesystem_size_bytes', help: 'Filesystem size in bytes.',
    labels: FILESYSTEM_LABELS, figure: true, value: (r) => r.size,
  },
  {
    name: 'zavolt_filesystem_info',
    help: 'Identity of the filesystem at the mount point: UUID and label (empty when unknown), the directory ' +
      'of the filesystem the mount shows, and the btrfs subvolume.',
    labels: ['device', 'fstype', 'label', 'mountpoint', 'root', 'subvolume_uuid', 'uuid'], value: () => 1,
    labelValues: ({ mount, record }) => ({
      label: record.label ?? '', root: mount.root, subvolume_uuid: record.subvolumeUuid ?? '', uuid: record.uuid ?? '',
    }),
  },
  {
    name: 'zavolt_filesystem_timed_out', help: 'Whether measuring the filesystem timed out in this collection.',
    labels: SHORT_LABELS, value: (r) => (r.error && r.error.code === 'ETIMEDOUT' ? 1 : 0),
  },
];

const DURATION = {
  name: 'zavolt_collection_duration_seconds', help: 'Time the collection of the filesystem metrics took.',
  labels: [],
};

// [{ name, help, type, labelNames, samples: [{ labels, value }] }] for the
// volumes [{ mount, record }] (a mount-table entry and its record as
// listVolumes lists it, `error` for one that could not be measured), each
// mount point once, and the time the collection took.
function metricFamilies(volumes, { durationSeconds }) {
  const families = FAMILIES.map(({ name, help, labels, figure, value, labelValues }) => {
    const samples = [];
    for (const volume of volumes) {
      const { mount, record } = volume;
      if (figure && record.error) continue;
      const all = {
        device: mount.source, device_error: errorReason(record.error), fstype: mount.fstype,
        mountpoint: mount.mountPoint, ...(labelValues ? labelValues(volume) : {}),
      };
      samples.push({ labels: Object.fromEntries(labels.map((label) => [label, all[label]])), value: value(record) });
    }
    samples.sort((a, b) => compareLabels(a.labels, b.labels, labels));
    return { name, help, type: 'gauge', labelNames: labels, samples };
  });
  families.push({ ...DURATION, type: 'gauge', labelNames: [], samples: [{ labels: {}, value: durationSeconds }] });
  return families;
}

function compareLabels(a, b, names) {
  for (const name of names) {
    if (a[name] !== b[name]) return a[name] < b[name] ? -1 : 1;
  }
  return 0;
}

const escapeHelp = (text) => text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n');
const escapeLabel = (text) => text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n').replace(/"/g, '\\"');

function formatValue(value) {
  if (Number.isNaN(value)) return 'NaN';
  if (value === Infinity) return '+Inf';
  if (value === -Infinity) return '-Inf';
  return String(value);
}

// The families in the text exposition format 0.0.4.
function formatFamilies(families) {
  const lines = [];
  for (const { name, help, type, labelNames, samples } of families) {
    lines.push(`# HELP ${name} ${escapeHelp(help)}`, `# TYPE ${name} ${type}`);
    for (const { labels, value } of samples) {
      const pairs = labelNames.map((label) => `${label}="${escapeLabel(labels[label])}"`);
      lines.push(`${name}${pairs.length ? `{${pairs.join(',')}}` : ''} ${formatValue(value)}`);
    }
  }
  return `${lines.join('\n')}\n`;
}

// The volumes as the text exposition format.
function formatMetrics(volumes, options) {
  return formatFamilies(metricFamilies(volumes, options));
}

module.exports = {
  CONTENT_TYPE, DEFAULT_MOUNT_POINTS_EXCLUDE, DEFAULT_FS_TYPES_EXCLUDE, reportedByDefault, errorReason,
  metricFamilies, formatFamilies, formatMetrics,
};
